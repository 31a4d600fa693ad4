/*
 * Tests the mDNS naming, address and TXT rules, then announces for real inside a private network
 * namespace and checks what an independent browser sees. The pure functions turn a server name
 * into one DNS label, pick the IPv4 addresses worth publishing and check TXT entries against the
 * 255-byte limit. MdnsAnnounceTest writes a shell script that sets up the namespace's loopback and
 * runs the browser script against the tessaron-mdns-probe tool. It then parses the JSON report the
 * browser prints, from which the tests read the services, the event kinds and the probe's output
 * lines.
 */
#include "json.h"
#include "mdns.h"
#include "test_support.h"

#include <cstdlib>
#include <fstream>

namespace tessaron
{
namespace
{

using tessaron::testing::shell_quote;

using tessaron::testing::run_command;

TEST(MdnsNameTest, SlugifyKeepsOneCharacterPerCharacter)
{
    struct Case
    {
        char const* name;
        std::string text;
        std::string slug;
    };
    // Each character gives one slug character, whether it takes one, three or four bytes. Each
    // byte that does not form UTF-8 gives its own hyphen, and a sequence cut off at the end gives
    // a single one.
    auto const cases = std::vector<Case> {
        { "letters are lower-cased, digits kept", "Office PC 2", "office-pc-2" },
        { "umlaut and space are one hyphen each", "Büro PC", "b-ro-pc" },
        { "punctuation and underscore", "PC_1.local", "pc-1-local" },
        { "three- and four-byte characters", "€😀x", "--x" },
        { "bytes that are not UTF-8 count singly",
          "a\xff\xfe"
          "b",
          "a--b" },
        { "a cut-off sequence at the end", "a\xc3", "a-" },
        { "empty", "", "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.slug, slugify_name(c.text));
    }
}

TEST(MdnsNameTest, InstanceNameFollowsTheNamingRule)
{
    struct Case
    {
        char const* name;
        std::string server_name;
        std::string instance;
    };
    auto const long_slug = std::string(54, 'a');
    // The 9-byte prefix "tessaron-" plus a 54-byte slug makes 63 bytes, one full DNS label, and
    // longer slugs are cut there. With 53 a's and " bbb", the cut ends on the hyphen before the
    // b's, which is dropped, leaving 62 bytes. Hyphen runs collapse and are trimmed, and an empty
    // slug leaves just "tessaron".
    auto const cases = std::vector<Case> {
        { "umlaut and space", "Büro PC", "tessaron-b-ro-pc" },
        { "only hyphens", "---", "tessaron" },
        { "only non-ASCII letters", "ÄÖÜ", "tessaron" },
        { "empty", "", "tessaron" },
        { "punctuation", "PC_1.local", "tessaron-pc-1-local" },
        { "spaces around", "  x  ", "tessaron-x" },
        { "runs collapse inside", "a -- b", "tessaron-a-b" },
        { "long names are cut to one DNS label", std::string(100, 'A'), "tessaron-" + long_slug },
        { "a cut that ends on a hyphen is trimmed", std::string(53, 'a') + " bbb",
          "tessaron-" + std::string(53, 'a') },
        { "exactly 63 bytes stay", long_slug, "tessaron-" + long_slug },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const instance = mdns_instance_name(c.server_name);
        EXPECT_EQ(c.instance, instance);
        EXPECT_LE(instance.size(), MDNS_LABEL_MAX);
    }
    EXPECT_EQ("tessaron-office-pc._tessaron._tcp.local.", mdns_full_name("tessaron-office-pc"));
}

TEST(MdnsAddressTest, KeepsSortedIpv4WithoutLoopbackAndLinkLocal)
{
    // Loopback is dropped by address as well as by flag, since lo:1 has no loopback flag. Only
    // 169.254 counts as link-local, so 169.253 stays. The duplicate on eth0:1 appears once, and
    // the result is sorted.
    auto const interfaces = std::vector<platform::Ipv4Interface> {
        { .name = "eth0", .address = { 192, 168, 1, 20 }, .up = true },
        { .name = "lo", .address = { 127, 0, 0, 1 }, .up = true, .loopback = true },
        { .name = "eth1", .address = { 169, 254, 3, 4 }, .up = true },
        { .name = "wlan0", .address = { 10, 0, 0, 5 }, .up = true },
        { .name = "eth0:1", .address = { 192, 168, 1, 20 }, .up = true },
        { .name = "lo:1", .address = { 127, 1, 2, 3 }, .up = true },
        { .name = "eth2", .address = { 169, 253, 0, 1 }, .up = true },
    };
    auto const expected =
        std::vector<Ipv4Address> { { 10, 0, 0, 5 }, { 169, 253, 0, 1 }, { 192, 168, 1, 20 } };
    EXPECT_EQ(expected, usable_ipv4_addresses(interfaces));

    auto const only_local = std::vector<platform::Ipv4Interface> {
        { .name = "lo", .address = { 127, 0, 0, 1 }, .up = true, .loopback = true },
        { .name = "eth0", .address = { 169, 254, 9, 9 }, .up = true },
    };
    EXPECT_TRUE(usable_ipv4_addresses(only_local).empty());
}

TEST(MdnsTxtTest, EntriesAreCheckedAsTheResponderRequires)
{
    struct Case
    {
        char const* name;
        TxtEntry entry;
        bool ok;
    };
    // An entry is the key, '=' and the value, at most 255 bytes in all: 1 + 1 + 253 = 255 passes,
    // and a 254-byte value makes 256 and fails. Keys must be ASCII and must not contain '='.
    auto const cases = std::vector<Case> {
        { "version", { "v", "1" }, true },
        { "fingerprint", { "fp", std::string(43, 'x') }, true },
        { "255 bytes in all", { "k", std::string(253, 'x') }, true },
        { "256 bytes in all", { "k", std::string(254, 'x') }, false },
        { "non-ASCII key", { "schlüssel", "1" }, false },
        { "key with '='", { "a=b", "1" }, false },
        { "'=' in the value is fine", { "a", "b=c" }, true },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const checked = check_txt_entry(c.entry);
        EXPECT_EQ(c.ok, checked.has_value());
        if (!checked)
        {
            EXPECT_FALSE(mdns_error_text(checked.error()).empty());
        }
    }

    // The TXT list holds the version entry first, then the fingerprint.
    auto const txt = mdns_txt_entries(std::string(43, 'F'));
    ASSERT_TRUE(txt);
    ASSERT_EQ(2u, txt->size());
    EXPECT_EQ("v", (*txt)[0].key);
    EXPECT_EQ("1", (*txt)[0].value);
    EXPECT_EQ("fp", (*txt)[1].key);
    EXPECT_EQ(std::string(43, 'F'), (*txt)[1].value);
}

TEST(MdnsTxtTest, AnnounceRefusesAnOversizedFingerprintBeforeStartingTheResponder)
{
    // The refusal comes before any socket is opened, so this never announces on this machine.
    auto const handle = announce_mdns("PC", std::string(300, 'x'), 8737);
    ASSERT_FALSE(handle);
    EXPECT_NE(std::string::npos, mdns_error_text(handle.error()).find("fp"));
}

// The announcement runs with an independent browser (python3-zeroconf) inside a network
// namespace of its own, so nothing is multicast on the machine's own interfaces.
class MdnsAnnounceTest : public tessaron::testing::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // Where no namespace can be made the test is skipped, but a missing browser library is a
        // failure. A fatal failure in SetUp keeps the test body from running.
        auto unshare = tessaron::testing::private_network_command();
        if (!unshare)
        {
            GTEST_SKIP() << "network namespaces cannot be created here (unshare --net failed)";
        }
        unshare_ = *unshare;
        if (!tessaron::testing::have_python_zeroconf())
        {
            FAIL() << "python3-zeroconf is missing (tools/packages.txt)";
        }
    }

    // Runs the browser script in a fresh namespace whose loopback carries `addresses` besides
    // 127.0.0.1, and returns its report.
    json::Value browse(std::vector<std::string> const& addresses, std::string const& server_name,
                       std::string const& fingerprint, std::string const& port,
                       std::string const& replacement = {})
    {
        // set -e stops the script at the first failing ip command. The fresh namespace has only
        // loopback, so loopback is brought up with multicast and carries the test addresses.
        auto script = std::string { "set -e\nip link set lo up multicast on\n" };
        for (auto const& address : addresses)
        {
            script += "ip addr add " + address + " dev lo\n";
        }
        // exec hands the shell over to timeout, so the script's output and exit are the browser's.
        // The browser gets the probe path, the name, the fingerprint and the port, plus the
        // replacement only when one is given.
        script += "exec timeout 60 /usr/bin/python3 " +
                  shell_quote(std::string { TESSARON_SOURCE_DIR } + "/core/tests/mdns_browse.py") + " " +
                  shell_quote(std::string { TESSARON_TOOLS_DIR } + "/tessaron-mdns-probe") + " " +
                  shell_quote(server_name) + " " + shell_quote(fingerprint) + " " + shell_quote(port);
        if (!replacement.empty())
        {
            script += " " + shell_quote(replacement);
        }
        script += "\n";
        auto const path = dir_ / "netns.sh";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before it runs.
        std::ofstream { path } << script;
        auto const output = run_command(unshare_ + " sh " + shell_quote(path.string()));
        auto report = json::parse(output);
        // When the report is not JSON, the raw output is attached to the failure and an empty
        // object is returned instead.
        if (!report)
        {
            ADD_FAILURE() << "browser report is not JSON: " << report.error().text << "\n" << output;
            return json::Value::object();
        }
        return *report;
    }

    // The browser's "added" and "removed" events in order; "updated" only says that another record
    // of a present service arrived (repeated announcements, the answer to its own query).
    static std::vector<std::string> kinds(json::Value const& report)
    {
        auto out = std::vector<std::string> {};
        for (auto const& event : report["events"])
        {
            // Each event is an array whose second element is its kind.
            if (auto kind = event[1].get<std::string>(); kind != "updated")
            {
                out.push_back(std::move(kind));
            }
        }
        return out;
    }

    std::string unshare_;
};

// 43 characters, the fingerprint length the TXT check cases accept.
auto const FINGERPRINT = std::string { "q1w2e3r4t5y6u7i8o9p0a_s-d1f2g3h4j5k6l7z8x9c" };

TEST_F(MdnsAnnounceTest, BrowserFindsTheServiceAndSeesItGoAfterStop)
{
    // Three addresses go on loopback: the link-local one must not be published, and the other two
    // must appear sorted.
    auto const report =
        browse({ "192.168.77.20/24", "10.23.0.5/8", "169.254.3.4/16" }, "Büro PC", FINGERPRINT, "8737");
    ASSERT_FALSE(report.contains("error")) << report.dump();
    ASSERT_EQ(1u, report["services"].size()) << report.dump();
    EXPECT_EQ("announced tessaron-b-ro-pc._tessaron._tcp.local.", report["probe_lines"][0]);

    auto const& service = report["services"][0];
    EXPECT_EQ("tessaron-b-ro-pc._tessaron._tcp.local.", service["name"]);
    EXPECT_EQ(8737, service["port"]);
    EXPECT_EQ("tessaron-b-ro-pc.local.", service["host"]);
    EXPECT_EQ(json::Value::parse(R"(["10.23.0.5", "192.168.77.20"])"), service["addresses"]);
    auto raw = service["txt_raw"].get<std::vector<std::string>>();
    std::ranges::sort(raw);
    EXPECT_EQ((std::vector<std::string> { "fp=" + FINGERPRINT, "v=1" }), raw);
    // The TTLs for each record type, as the browser saw them.
    EXPECT_EQ(json::Value::parse(R"({"ptr": [4500], "srv": [120], "txt": [4500], "a": [120]})"),
              service["ttl"]);

    // One "added" and one "removed": the service is seen once, and it goes after stopping.
    EXPECT_EQ((std::vector<std::string> { "added", "removed" }), kinds(report)) << report.dump();
    EXPECT_EQ("stopped", report["probe_lines"].back());
    EXPECT_EQ(0, report["probe_exit"]);
}

TEST_F(MdnsAnnounceTest, ReplacementWithdrawsTheOldRegistrationBeforeTheNewOneAppears)
{
    // The replacement port 9100 is passed on to the browser script.
    auto const report = browse({ "10.23.0.5/8" }, "Office PC", FINGERPRINT, "8737", "9100");
    ASSERT_FALSE(report.contains("error")) << report.dump();
    ASSERT_EQ(2u, report["services"].size()) << report.dump();
    EXPECT_EQ(8737, report["services"][0]["port"]);
    EXPECT_EQ(9100, report["services"][1]["port"]);
    EXPECT_EQ("tessaron-office-pc._tessaron._tcp.local.", report["services"][1]["name"]);
    EXPECT_EQ(json::Value::parse(R"(["10.23.0.5"])"), report["services"][1]["addresses"]);

    // Seen by the browser: the old one leaves (its goodbye) before the new one is there, which
    // would not be a new "added" if the two overlapped; at the end the new one leaves too.
    EXPECT_EQ((std::vector<std::string> { "added", "removed", "added", "removed" }), kinds(report))
        << report.dump();
    // The probe's second output line marks the withdrawal of the first registration.
    EXPECT_EQ("withdrawn", report["probe_lines"][1]);
}

TEST_F(MdnsAnnounceTest, WithoutUsableAddressesTheResponderAnnouncesItsOwn)
{
    // Only loopback and link-local: the responder publishes the addresses it finds by itself.
    // The long name also shows that the cut instance label is accepted.
    auto const name = std::string(80, 'Z');
    // The only added address is link-local, which usable_ipv4_addresses drops. The 80 upper-case
    // Z's become 54 lower-case ones after the prefix.
    auto const report = browse({ "169.254.3.4/16" }, name, FINGERPRINT, "8737");
    ASSERT_FALSE(report.contains("error")) << report.dump();
    ASSERT_EQ(1u, report["services"].size()) << report.dump();
    auto const instance = "tessaron-" + std::string(54, 'z');
    auto const& service = report["services"][0];
    EXPECT_EQ(instance + "._tessaron._tcp.local.", service["name"]);
    EXPECT_EQ(instance + ".local.", service["host"]);
    EXPECT_EQ(8737, service["port"]);
    EXPECT_FALSE(service["addresses"].empty()) << report.dump();
    EXPECT_EQ((std::vector<std::string> { "added", "removed" }), kinds(report)) << report.dump();
}

TEST_F(MdnsAnnounceTest, NameCollisionAfterRegistrationIsLoggedAsWarning)
{
    // A second responder in the same namespace registers the same instance with another port;
    // the first one defends its records and the second reports the collision.
    auto const probe = shell_quote(std::string { TESSARON_TOOLS_DIR } + "/tessaron-mdns-probe");
    // The first probe runs in the background with all its output discarded and its input held open
    // by sleep 4, and 1.5 seconds later the second one starts. In the second, 2>&1 comes before
    // >/dev/null, so its standard error reaches the captured output while its standard output is
    // thrown away. wait keeps the script running until the background probe ends.
    auto const script = "set -e\nip link set lo up multicast on\nip addr add 10.23.0.5/8 dev lo\n"
                        "sleep 4 | timeout 20 " +
                        probe + " PC fp 8737 >/dev/null 2>&1 &\nsleep 1.5\nsleep 2 | timeout 20 " + probe +
                        " PC fp 9100 2>&1 >/dev/null\nwait\n";
    auto const path = dir_ / "collision.sh";
    std::ofstream { path } << script;
    auto const log = run_command(unshare_ + " sh " + shell_quote(path.string()));
    // The second probe's warning must carry the full service name of the instance both probes
    // registered.
    EXPECT_NE(
        std::string::npos,
        log.find("WARN tessaron_core::mdns: mDNS name collision fullname=tessaron-pc._tessaron._tcp.local."))
        << log;
}

} // namespace
} // namespace tessaron
