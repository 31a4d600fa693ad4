#include "update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "logging.h"
#include "update_test_support.h"

namespace tessaron::desktop
{
namespace
{

using namespace tessaron::desktop::testing;
using tessaron::testing::EnvGuard;
using Json = nlohmann::json;

// Made once: the CAs, the two minisign keys and the packages.
struct Peers
{
    // Shared by the whole suite and named with the process id, so test processes running side by
    // side don't share it; TearDownTestSuite removes it.
    std::filesystem::path dir;
    // The server certificate comes from this CA, and SSL_CERT_FILE trusts it; stranger is a second
    // CA that, when swapped into SSL_CERT_FILE, makes the server untrusted.
    TestCa ca;
    TestCa stranger;
    // config() builds its public key from this key; other signs the same package to prove that a
    // signature from a different key is refused.
    MinisignKey release;
    MinisignKey other;
    std::filesystem::path deb;        // version 0.2.0
    std::filesystem::path zip;        // the deb and a text file
    std::filesystem::path empty_zip;  // only a text file
    std::filesystem::path two_zip;    // two debs
};

class UpdateCheckTest : public tessaron::testing::TempDirTest
{
protected:
    // The deb must exist before the ZIPs that contain it, and notes.txt before the archives that
    // hold it; peers_ is set only after every file is in place.
    static void SetUpTestSuite()
    {
        auto dir = std::filesystem::temp_directory_path() / ("tessaron-update-peers-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto peers = Peers{ .dir = dir,
                            .ca = TestCa::make(dir, "trusted"),
                            .stranger = TestCa::make(dir, "stranger"),
                            .release = MinisignKey::make(dir, "release"),
                            .other = MinisignKey::make(dir, "other"),
                            .deb = make_debian_package(dir, "0.2.0"),
                            .zip = dir / "tessaron_0.2.0.zip",
                            .empty_zip = dir / "notes.zip",
                            .two_zip = dir / "two.zip" };
        write_text(dir / "notes.txt", "release notes\n");
        make_zip(peers.zip, { peers.deb, dir / "notes.txt" });
        make_zip(peers.empty_zip, { dir / "notes.txt" });
        // The two-package archive pairs the 0.2.0 deb with a second package built in its own
        // subfolder.
        auto const second = make_debian_package(dir / "second", "0.2.1");
        make_zip(peers.two_zip, { peers.deb, second });
        peers_ = std::make_unique<Peers>(std::move(peers));
    }
    static void TearDownTestSuite()
    {
        // Uses the error_code overload so that a failed cleanup does not throw out of the suite
        // teardown.
        auto ec = std::error_code{};
        std::filesystem::remove_all(peers_->dir, ec);
        peers_.reset();
    }

    void SetUp() override
    {
        TempDirTest::SetUp();
        std::filesystem::create_directories(dir_ / "tmp");
        std::filesystem::create_directories(dir_ / "record");
        write_text(dir_ / "bin" / "pkexec", "#!/bin/sh\n"
                                            "for last; do :; done\n"
                                            "cp \"$last\" " + quoted(dir_ / "record" / "installed.deb") + "\n"
                                            "printf '%s\\n' \"$@\" > " + quoted(dir_ / "record" / "pkexec.args") + "\n");
        write_text(dir_ / "bin" / "program", "#!/bin/sh\n"
                                             "printf '%s\\n' \"$@\" > " + quoted(dir_ / "record" / "restart.tmp") + "\n"
                                             "mv " + quoted(dir_ / "record" / "restart.tmp") + " " +
                                             quoted(dir_ / "record" / "restart.args") + "\n");
        // Makes both scripts executable, so the PATH entry set below finds them in place of the
        // real commands.
        std::filesystem::permissions(dir_ / "bin" / "pkexec", std::filesystem::perms::owner_all);
        std::filesystem::permissions(dir_ / "bin" / "program", std::filesystem::perms::owner_all);
        // Every EnvGuard restores its variable when destroyed; TearDown clears env_ so they all
        // unwind after the server is gone.
        env_.push_back(std::make_unique<EnvGuard>("SSL_CERT_FILE", peers_->ca.ca_cert.string()));
        env_.push_back(std::make_unique<EnvGuard>("TMPDIR", (dir_ / "tmp").string()));
        env_.push_back(std::make_unique<EnvGuard>("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")));
        // Unsets the override so config().endpoint decides where the manifest comes from, unless a
        // test sets the variable itself.
        env_.push_back(std::make_unique<EnvGuard>("TESSARON_UPDATE_ENDPOINT", std::nullopt));
        // Files under dir_/www are served, and each request is logged to requests.log for
        // requests().
        server_ = std::make_unique<UpdateServer>(peers_->ca, dir_ / "www", dir_ / "requests.log");
    }
    void TearDown() override
    {
        // Stops the server before the environment is restored and the temporary folder is removed.
        server_.reset();
        env_.clear();
        TempDirTest::TearDown();
    }

    // 0.1.3 is the running version that each case compares against. The "deb" kind makes the check
    // try the linux-x86_64-deb platform key first.
    [[nodiscard]] UpdateConfig config() const
    {
        return UpdateConfig{ .endpoint = server_->url("/manifest.json"),
                             .public_key = peers_->release.built_in_form(),
                             .current_version = "0.1.3",
                             .installer_kind = "deb",
                             .manifest_max_bytes = UPDATE_MANIFEST_MAX_BYTES,
                             .package_max_bytes = UPDATE_PACKAGE_MAX_BYTES };
    }

    // The arguments hold a space and a literal $HOME to show that they reach the restarted program
    // unsplit and unexpanded. end_process only counts, so the test process keeps running.
    [[nodiscard]] UpdateHandOver hand_over()
    {
        auto out = UpdateHandOver{};
        out.executable = dir_ / "bin" / "program";
        out.arguments = { "--autostart", "two words", "$HOME" };
        out.end_process = [this] { ++ended_; };
        return out;
    }

    void serve(std::string const& name, std::string const& content) const
    {
        write_text(server_->root() / name, content);
    }

    // The default name matches the endpoint path that config() uses.
    void serve_manifest(Json const& manifest, std::string const& name = "manifest.json") const
    {
        serve(name, manifest.dump());
    }

    // A manifest whose one package is `url` with the signature.
    [[nodiscard]] static Json manifest(std::string const& version, std::string const& url, std::string const& signature)
    {
        // The flat form has url and signature at the top level, with no platforms map.
        return Json{ { "version", version }, { "notes", "notes" }, { "pub_date", "2026-12-01T10:00:00Z" },
                     { "url", url }, { "signature", signature } };
    }

    [[nodiscard]] std::vector<std::string> request_paths() const
    {
        auto out = std::vector<std::string>{};
        for (auto const& request : server_->requests())
        {
            out.push_back(request["path"]);
        }
        return out;
    }

    // TMPDIR points here, so any download folder left after a check makes this false.
    [[nodiscard]] bool temp_folder_empty() const
    {
        return std::filesystem::is_empty(dir_ / "tmp");
    }

    static std::unique_ptr<Peers> peers_;
    std::vector<std::unique_ptr<EnvGuard>> env_;
    std::unique_ptr<UpdateServer> server_;
    // Goes up by one for each end_process call; only a check that installs should change it.
    std::atomic<int> ended_ = 0;
};

std::unique_ptr<Peers> UpdateCheckTest::peers_;

// The 204 case runs first, so no manifest is needed yet. The others show that build metadata is
// ignored in the comparison and that 0.1.3-rc.1 ranks below 0.1.3. Each manifest carries a valid
// signature, so only the version can stop the download.
TEST_F(UpdateCheckTest, NoNewerVersionDownloadsNothing)
{
    struct Case
    {
        char const* name;
        std::string endpoint_path;
        std::optional<std::string> version; // the manifest's, none for the 204 answer
    };
    auto const cases = std::vector<Case>{
        { "204", "/status/204", std::nullopt },
        { "equal", "/manifest.json", "0.1.3" },
        { "equal but for build metadata", "/manifest.json", "0.1.3+build.7" },
        { "lower", "/manifest.json", "0.1.2" },
        { "pre-release of the running version", "/manifest.json", "0.1.3-rc.1" },
        { "lower major", "/manifest.json", "0.0.99" },
    };
    serve("tessaron.deb", read_text(peers_->deb));
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.version)
        {
            // Rewrites manifest.json for each versioned case; the 204 endpoint never reads it.
            serve_manifest(manifest(*c.version, server_->url("/tessaron.deb"), peers_->release.sign(peers_->deb, false)));
        }
        auto settings = config();
        settings.endpoint = server_->url(c.endpoint_path);
        auto const log = log::Capture{};

        auto const outcome = check_and_install_update(settings, hand_over());

        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(UpdateCheckOutcome::Kind::UpToDate, outcome->kind);
        EXPECT_TRUE(log.with_message("update available, downloading").empty());
    }
    // Only manifest requests reach the server, each asking for JSON, and there is exactly one per
    // case.
    for (auto const& request : server_->requests())
    {
        EXPECT_NE("/tessaron.deb", request["path"]);
        EXPECT_EQ("application/json", request["accept"]);
    }
    EXPECT_EQ(cases.size(), server_->requests().size());
    EXPECT_EQ(0, ended_);
}

// Fills {{target}}, {{arch}}, {{bundle_type}} and {{current_version}}, including the
// percent-encoded form of the braces. With the installer kind unset, bundle_type becomes
// "unknown".
TEST_F(UpdateCheckTest, FillsThePlaceholdersOfTheEndpoint)
{
    auto settings = config();
    settings.endpoint = server_->url("/{{target}}/{{arch}}/%7B%7Bbundle_type%7D%7D/manifest.json?v={{current_version}}");
    // Version 0.1.3 equals the running one, so the known-kind check ends as up to date, and the
    // empty signature and x.deb are never used.
    serve("linux/x86_64/deb/manifest.json", manifest("0.1.3", server_->url("/x.deb"), "").dump());

    auto const known = check_and_install_update(settings, hand_over());
    settings.installer_kind = std::nullopt;
    auto const unknown = check_and_install_update(settings, hand_over());

    ASSERT_TRUE(known) << known.error();
    ASSERT_FALSE(unknown); // nothing is served for the unknown kind
    EXPECT_EQ((std::vector<std::string>{ "/linux/x86_64/deb/manifest.json?v=0.1.3",
                                         "/linux/x86_64/unknown/manifest.json?v=0.1.3" }),
              request_paths());
    EXPECT_EQ("the update server answered 404 for " + server_->url("/linux/x86_64/unknown/manifest.json?v=0.1.3"),
              unknown.error());
}

TEST_F(UpdateCheckTest, GoodPackageIsHandedToTheInstaller)
{
    serve("tessaron.deb", read_text(peers_->deb));
    serve("tessaron.zip", read_text(peers_->zip));
    auto const deb_url = server_->url("/tessaron.deb");
    auto const prehashed = peers_->release.sign(peers_->deb, false);
    // Adds a decoy linux-aarch64-deb entry that must never be fetched, plus the entry under the
    // key that this system should pick.
    auto const platform_manifest = [&](std::string const& key, std::string const& url, std::string const& signature) {
        auto m = Json{ { "version", "0.2.0" }, { "platforms", Json::object() } };
        m["platforms"]["linux-aarch64-deb"] = { { "url", server_->url("/wrong.deb") }, { "signature", "x" } };
        m["platforms"][key] = { { "url", url }, { "signature", signature } };
        return m;
    };

    struct Case
    {
        char const* name;
        Json manifest;
        std::string version_installed;
    };
    // 0.1.4-beta.1 counts as newer than 0.1.3. The last case splits the signature at 60 characters
    // with line breaks and still verifies, so line breaks are ignored.
    auto const cases = std::vector<Case>{
        { "prehashed signature", manifest("0.2.0", deb_url, prehashed), "0.2.0" },
        { "legacy signature", manifest("0.2.0", deb_url, peers_->release.sign(peers_->deb, true)), "0.2.0" },
        { "inside a ZIP archive",
          manifest("0.2.0", server_->url("/tessaron.zip"), peers_->release.sign(peers_->zip, false)), "0.2.0" },
        { "platform key with the installer kind", platform_manifest("linux-x86_64-deb", deb_url, prehashed), "0.2.0" },
        { "platform key without the installer kind", platform_manifest("linux-x86_64", deb_url, prehashed), "0.2.0" },
        { "pre-release of a later version", manifest("0.1.4-beta.1", deb_url, prehashed), "0.1.4-beta.1" },
        { "signature with line breaks", manifest("0.2.0", deb_url, prehashed.substr(0, 60) + "\n" + prehashed.substr(60) + "\n"),
          "0.2.0" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Recreated for each case, so the last case's restart.args cannot satisfy wait_for_file
        // early.
        std::filesystem::remove_all(dir_ / "record");
        std::filesystem::create_directories(dir_ / "record");
        serve_manifest(c.manifest);
        auto const ended_before = ended_.load();
        auto const log = log::Capture{};

        auto const outcome = check_and_install_update(config(), hand_over());

        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(UpdateCheckOutcome::Kind::Installed, outcome->kind);
        EXPECT_EQ(c.version_installed, outcome->version);
        EXPECT_EQ(ended_before + 1, ended_);
        auto const available = log.with_message("update available, downloading");
        ASSERT_EQ(1u, available.size());
        EXPECT_EQ("0.1.3", log::field_value(available[0], "current"));
        EXPECT_EQ(c.version_installed, log::field_value(available[0], "new"));
        EXPECT_EQ(1u, log.with_message("update downloaded, handing over to the installer").size());

        // The detached installer: pkexec with the package, then the program with its arguments.
        ASSERT_TRUE(wait_for_file(dir_ / "record" / "restart.args"));
        auto const pkexec_args = read_text(dir_ / "record" / "pkexec.args");
        // Example: apt-get, install and -y, then a path like
        // <tmp>/tessaron-update-<something>/tessaron_0.2.0.deb, so the package file is named after
        // the manifest version.
        EXPECT_TRUE(pkexec_args.starts_with("apt-get\ninstall\n-y\n" + (dir_ / "tmp").string() + "/tessaron-update-"))
            << pkexec_args;
        EXPECT_TRUE(pkexec_args.ends_with("/tessaron_" + c.version_installed + ".deb\n")) << pkexec_args;
        EXPECT_EQ(read_text(peers_->deb), read_text(dir_ / "record" / "installed.deb"));
        EXPECT_EQ("--autostart\ntwo words\n$HOME\n", read_text(dir_ / "record" / "restart.args"));
        EXPECT_TRUE(temp_folder_empty()); // the installer removed the package's folder
    }
    for (auto const& request : server_->requests())
    {
        auto const path = request["path"].get<std::string>();
        // Manifest requests ask for application/json and package downloads for
        // application/octet-stream.
        EXPECT_EQ(path == "/manifest.json" ? "application/json" : "application/octet-stream", request["accept"]) << path;
        EXPECT_NE("/wrong.deb", path);
    }
}

TEST_F(UpdateCheckTest, PrivateFolderOfThePackage)
{
    // The installer stand-in looks at the folder before the program starts again.
    write_text(dir_ / "bin" / "pkexec", "#!/bin/sh\n"
                                        "for last; do :; done\n"
                                        "stat -c '%a %U' \"${last%/*}\" > " + quoted(dir_ / "record" / "folder") + "\n");
    serve("tessaron.deb", read_text(peers_->deb));
    serve_manifest(manifest("0.2.0", server_->url("/tessaron.deb"), peers_->release.sign(peers_->deb, false)));

    auto const outcome = check_and_install_update(config(), hand_over());

    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(wait_for_file(dir_ / "record" / "restart.args"));
    // Mode 700 owned by the user running the test: the download folder is readable only by its
    // owner.
    EXPECT_EQ("700 " + run_command("id -un"), read_text(dir_ / "record" / "folder"));
}

// Each case must fail with an error that contains error_part. It must leave TMPDIR empty, and
// pkexec and end_process must never run. downloaded is true only for failures found after the
// whole package arrived, in the signature and archive checks. All earlier failures, such as
// manifest parsing, URL and redirect checks, HTTP status, trust, truncation and size limit, come
// before the "update downloaded" log line.
TEST_F(UpdateCheckTest, BadInputEndsTheCheckAndChangesNothing)
{
    serve("tessaron.deb", read_text(peers_->deb));
    serve("tessaron.zip", read_text(peers_->zip));
    serve("notes.zip", read_text(peers_->empty_zip));
    serve("two.zip", read_text(peers_->two_zip));
    serve("not-a-package.bin", "MZ this is no Debian package");
    auto const deb_url = server_->url("/tessaron.deb");
    auto const good_signature = peers_->release.sign(peers_->deb, false);
    auto const other_signature = peers_->other.sign(peers_->deb, false);
    auto const zip_signature = [&](std::filesystem::path const& zip) { return peers_->release.sign(zip, false); };
    // A local copy with the same bytes as the served not-a-package.bin, so a valid release
    // signature can be made for it.
    write_text(dir_ / "junk.bin", "MZ this is no Debian package");

    struct Case
    {
        char const* name;
        std::string manifest;           // served as /manifest.json
        std::string endpoint;           // empty: /manifest.json on the server
        char const* error_part;
        bool downloaded = false;        // the package arrived whole: the "update downloaded" INFO
        std::optional<std::string> ca = std::nullopt; // another SSL_CERT_FILE
        // Lowered to 100 bytes for the oversized cases. The chunked path sends no length, so the
        // limit must stop the body while it is being read.
        std::uint64_t package_limit = UPDATE_PACKAGE_MAX_BYTES;

        Case(char const* name_in, std::string manifest_in, std::string endpoint_in, char const* error_part_in,
             bool downloaded_in = false, std::optional<std::string> ca_in = std::nullopt,
             std::uint64_t package_limit_in = UPDATE_PACKAGE_MAX_BYTES)
            : name{ name_in }, manifest{ std::move(manifest_in) }, endpoint{ std::move(endpoint_in) },
              error_part{ error_part_in }, downloaded{ downloaded_in }, ca{ std::move(ca_in) },
              package_limit{ package_limit_in }
        {
        }
    };
    // A fully valid manifest; cases using it fail only through their endpoint, CA or size limit.
    auto const good = manifest("0.2.0", deb_url, good_signature).dump();
    // The plain-HTTP endpoint and the HTTP redirect use the live server port, so the refusal comes
    // from the scheme check and not from a failed connection. Package URLs on port 1 are refused
    // before any connection.
    auto const cases = std::vector<Case>{
        { "manifest not JSON", "<html>not json</html>", "", "invalid update manifest: " },
        { "manifest empty", "", "", "invalid update manifest: " },
        { "version not semver", manifest("0.2", deb_url, good_signature).dump(), "",
          "invalid update manifest: version `0.2` is not a semantic version" },
        { "invalid pub_date", Json{ { "version", "0.2.0" }, { "pub_date", "yesterday" }, { "url", deb_url },
                                    { "signature", good_signature } }.dump(),
          "", "invalid update manifest: pub_date `yesterday` is not an RFC 3339 date-time" },
        { "no platform key for this system",
          Json{ { "version", "0.2.0" },
                { "platforms", { { "windows-x86_64", { { "url", deb_url }, { "signature", good_signature } } } } } }
              .dump(),
          "", "no package for this platform (tried linux-x86_64-deb, linux-x86_64)" },
        { "plain-HTTP endpoint", good, "http://127.0.0.1:" + std::to_string(server_->port()) + "/manifest.json",
          "the update endpoint is not an HTTPS URL: http://127.0.0.1:" },
        { "redirect to HTTP", good,
          server_->url("/redirect?to=http://127.0.0.1:" + std::to_string(server_->port()) + "/manifest.json"),
          "a redirect to a URL that is not HTTPS was refused" },
        { "endpoint status 500", good, server_->url("/status/500"), "the update server answered 500 for " },
        { "endpoint missing", good, server_->url("/missing.json"), "the update server answered 404 for " },
        { "server certificate not trusted", good, "", "SSL certificate problem", false,
          peers_->stranger.ca_cert.string() },
        { "package URL not HTTPS", manifest("0.2.0", "http://127.0.0.1:1/tessaron.deb", good_signature).dump(), "",
          "the package URL is not an HTTPS URL: http://127.0.0.1:1/tessaron.deb" },
        { "package redirect to HTTP",
          manifest("0.2.0", server_->url("/redirect?to=http://127.0.0.1:1/tessaron.deb"), good_signature).dump(), "",
          "a redirect to a URL that is not HTTPS was refused" },
        { "package missing", manifest("0.2.0", server_->url("/gone.deb"), good_signature).dump(), "",
          "the update server answered 404 for " },
        { "package truncated", manifest("0.2.0", server_->url("/truncate/tessaron.deb"), good_signature).dump(), "",
          "transfer closed with " },
        { "package oversized", good, "", "larger than 100 bytes", false, std::nullopt, 100 },
        { "package oversized without a length",
          manifest("0.2.0", server_->url("/chunked/tessaron.deb"), good_signature).dump(), "", "larger than 100 bytes",
          false, std::nullopt, 100 },
        { "package signed by another key", manifest("0.2.0", deb_url, other_signature).dump(), "",
          "signature: made with key ", true },
        { "signature of another file", manifest("0.2.0", deb_url, peers_->release.sign(peers_->zip, false)).dump(), "",
          "signature: the package's signature does not verify", true },
        { "signature not base64", manifest("0.2.0", deb_url, "%%%").dump(), "", "signature: not valid base64", true },
        { "signature not a signature file", manifest("0.2.0", deb_url, "aGVsbG8=").dump(), "",
          "signature: not a minisign signature file", true },
        { "ZIP without a package", manifest("0.2.0", server_->url("/notes.zip"), zip_signature(peers_->empty_zip)).dump(),
          "", "the ZIP archive holds no Debian package", true },
        { "ZIP with two packages", manifest("0.2.0", server_->url("/two.zip"), zip_signature(peers_->two_zip)).dump(), "",
          "the ZIP archive holds more than one Debian package", true },
        { "neither a package nor a ZIP archive",
          manifest("0.2.0", server_->url("/not-a-package.bin"), zip_signature(dir_ / "junk.bin")).dump(), "",
          "update package: neither a Debian package nor a ZIP archive", true },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        serve("manifest.json", c.manifest);
        auto settings = config();
        if (!c.endpoint.empty())
        {
            settings.endpoint = c.endpoint;
        }
        settings.package_max_bytes = c.package_limit;
        // Stacked over the fixture's guard for one iteration; the stranger CA's certificate makes
        // the server untrusted.
        auto const ca = EnvGuard{ "SSL_CERT_FILE", c.ca.value_or(peers_->ca.ca_cert.string()) };
        auto const log = log::Capture{};

        auto const outcome = check_and_install_update(settings, hand_over());

        ASSERT_FALSE(outcome);
        EXPECT_NE(std::string::npos, outcome.error().find(c.error_part)) << outcome.error();
        EXPECT_EQ(c.downloaded ? 1u : 0u, log.with_message("update downloaded, handing over to the installer").size());
        EXPECT_TRUE(temp_folder_empty());
    }
    EXPECT_EQ(0, ended_);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "record" / "pkexec.args"));
}

// TESSARON_UPDATE_ENDPOINT replaces settings.endpoint. Empty and non-UTF-8 values count as unset,
// and built-in.json is not served, so a 404 shows the built-in endpoint was used. Malformed,
// out-of-range-port and plain-HTTP values fail before any request, which is why the request count
// stays the same.
TEST_F(UpdateCheckTest, EndpointFromTheEnvironment)
{
    // Version 0.1.3 makes the override case end as up to date with no download.
    serve_manifest(manifest("0.1.3", server_->url("/x.deb"), ""), "elsewhere.json");
    auto settings = config();
    settings.endpoint = server_->url("/built-in.json");

    struct Case
    {
        char const* name;
        std::optional<std::string> value;
        char const* error;         // empty: the check succeeds
        char const* request_path;  // empty: no request is made
    };
    auto const cases = std::vector<Case>{
        { "replaces the built-in endpoint", server_->url("/elsewhere.json"), "", "/elsewhere.json" },
        { "empty is unset", std::string{}, "the update server answered 404 for ", "/built-in.json" },
        { "unset", std::nullopt, "the update server answered 404 for ", "/built-in.json" },
        { "not a URL", std::string{ "not a url" }, "TESSARON_UPDATE_ENDPOINT: Bad scheme", "" },
        { "bad port", std::string{ "https://127.0.0.1:99999/x" },
          "TESSARON_UPDATE_ENDPOINT: Port number was not a decimal number between 0 and 65535", "" },
        { "plain HTTP", "http://127.0.0.1:" + std::to_string(server_->port()) + "/elsewhere.json",
          "TESSARON_UPDATE_ENDPOINT is not an HTTPS URL: http://", "" },
        { "not valid UTF-8 is unset", std::string{ "https://\xff\xfe/x" }, "the update server answered 404 for ",
          "/built-in.json" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const before = server_->requests().size();
        // A nullopt value unsets the variable for this case.
        auto const env = EnvGuard{ "TESSARON_UPDATE_ENDPOINT", c.value };

        auto const outcome = check_and_install_update(settings, hand_over());

        if (std::string_view{ c.error }.empty())
        {
            EXPECT_TRUE(outcome) << outcome.error();
        }
        else
        {
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
        }
        auto const requests = server_->requests();
        if (std::string_view{ c.request_path }.empty())
        {
            EXPECT_EQ(before, requests.size());
        }
        else
        {
            ASSERT_EQ(before + 1, requests.size());
            EXPECT_EQ(c.request_path, requests.back()["path"]);
        }
    }
}

// The fake dpkg info folder lists the executable in tessaron.list, so that path is "deb". A path
// through .. still matches, so paths are compared after normalising. An unlisted build binary or a
// missing info folder gives nullopt.
TEST_F(UpdateCheckTest, InstallerKindFromTheDpkgDatabase)
{
    write_text(dir_ / "usr" / "bin" / "tessaron", "");
    write_text(dir_ / "info" / "tessaron.list", "/.\n/usr\n" + (dir_ / "usr" / "bin" / "tessaron").string() + "\n");
    write_text(dir_ / "build" / "tessaron", "");

    EXPECT_EQ("deb", detect_installer_kind(dir_ / "usr" / "bin" / "tessaron", dir_ / "info"));
    EXPECT_EQ("deb", detect_installer_kind(dir_ / "usr" / "bin" / ".." / "bin" / "tessaron", dir_ / "info"));
    EXPECT_EQ(std::nullopt, detect_installer_kind(dir_ / "build" / "tessaron", dir_ / "info"));
    EXPECT_EQ(std::nullopt, detect_installer_kind(dir_ / "usr" / "bin" / "tessaron", dir_ / "no-dpkg"));
}

TEST_F(UpdateCheckTest, BuiltInSettingsAreUsable)
{
    auto const settings = built_in_update_config("0.1.3");

    EXPECT_TRUE(settings.endpoint.starts_with("https://")) << settings.endpoint;
    EXPECT_EQ(152u, settings.public_key.size());
    EXPECT_EQ(std::nullopt, settings.installer_kind); // the test program is not an installed package
    // The built-in key parses: a check against an unreachable endpoint fails on the network, not on the key.
    auto with_endpoint = settings;
    // Port 1 on loopback is unreachable, so the check ends at the manifest download; an error with
    // this prefix shows the key was accepted before any network step.
    with_endpoint.endpoint = "https://127.0.0.1:1/manifest.json";
    auto const outcome = check_and_install_update(with_endpoint, hand_over());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("download from https://127.0.0.1:1/manifest.json failed: ")) << outcome.error();
}

} // namespace
} // namespace tessaron::desktop
