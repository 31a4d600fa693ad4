/*
 * Tests pairing: one-time tokens in a `PairingState`, the address hints built from IPv4
 * interfaces, the JSON pairing payload and its QR code as SVG. Token tests drive expiry through
 * `FakeClock`, whose shared instant is read by the clock function given to the state. Payload
 * tests compare the serialized text byte for byte. QR tests render each SVG to PNG and decode it
 * with external programs, so the scanned bytes must equal the encoded text. `shape_of` reads the
 * image geometry back out of the SVG text.
 */
#include "encoding.h"
#include "json.h"
#include "pairing.h"
#include "test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

namespace tessaron
{
namespace
{

using namespace std::chrono_literals;

// A monotonic clock that moves only when the test says so.
struct FakeClock
{
    // The instant sits behind a `shared_ptr` so every clock function handed out reads the value
    // that `advance` changes; the start 1000 hours past the epoch leaves room to move back, as the
    // expiry test does with -600s.
    std::shared_ptr<MonotonicInstant> now = std::make_shared<MonotonicInstant>(MonotonicInstant {} + 1000h);

    // Each call returns a function that holds its own copy of the pointer, so it stays valid after
    // the `FakeClock` goes away.
    MonotonicClock source() const
    {
        return [now = now]
        {
            return *now;
        };
    }
    // Const because only the pointed-to instant changes, which lets tests call it on a `const`
    // clock.
    void advance(std::chrono::steady_clock::duration by) const
    {
        *now += by;
    }
};

PairingState state_with(FakeClock const& clock)
{
    // Unlike a default `PairingState`, this one reads the fake clock, so expiry is decided only by
    // `advance`.
    return PairingState { .tokens = {}, .ttl = PAIRING_TOKEN_TTL, .clock = clock.source() };
}

platform::Ipv4Interface iface(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return platform::Ipv4Interface {
        .name = "eth0", .address = { a, b, c, d }, .up = true, .loopback = false
    };
}

TEST(PairingTokenTest, TokenIs22Base64UrlCharactersOf16Bytes)
{
    // Each new token replaces the one before: the state never holds more than one, while all 50
    // texts differ.
    auto state = PairingState {};
    auto seen = std::set<std::string> {};
    for (auto i = 0; i < 50; ++i)
    {
        auto const token = new_pairing_token(state);
        ASSERT_TRUE(token) << token.error().text;
        // 16 bytes are 128 bits; at 6 bits per character that takes 22 characters, with no
        // padding.
        EXPECT_EQ(22U, token->size());
        EXPECT_TRUE(std::regex_match(*token, std::regex { "[A-Za-z0-9_-]{22}" })) << *token;
        auto const bytes = base64url_decode(*token);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(16U, bytes->size());
        seen.insert(*token);
        EXPECT_EQ(1U, state.tokens.size());
    }
    EXPECT_EQ(50U, seen.size());
}

TEST(PairingTokenTest, TokenWorksOnce)
{
    auto state = PairingState {};
    // `value()` is used where a random source is expected to work, so a failure ends the test.
    auto const token = new_pairing_token(state).value();

    EXPECT_TRUE(consume_pairing_token(state, token));
    EXPECT_FALSE(consume_pairing_token(state, token));
    EXPECT_TRUE(state.tokens.empty());
}

// Issuing a token withdraws the one before, even though the earlier one was never used.
TEST(PairingTokenTest, OnlyTheNewestTokenIsValid)
{
    auto state = PairingState {};
    auto const first = new_pairing_token(state).value();
    auto const second = new_pairing_token(state).value();

    EXPECT_FALSE(consume_pairing_token(state, first));
    EXPECT_TRUE(consume_pairing_token(state, second));
}

TEST(PairingTokenTest, RefusesOtherTexts)
{
    auto state = PairingState {};
    auto const token = new_pairing_token(state).value();
    // Flipping the case of the first letter keeps the length and alphabet, so only an exact,
    // case-sensitive comparison refuses it.
    auto flipped = token;
    for (auto& c : flipped)
    {
        if (std::isalpha(static_cast<unsigned char>(c)))
        {
            c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                              : std::toupper(c));
            break;
        }
    }
    // Guards against a token with no letter, where the flip would change nothing.
    ASSERT_NE(token, flipped);

    struct Case
    {
        std::string name;
        std::string presented;
    };
    auto const cases = std::vector<Case> {
        { "other case", flipped },         { "empty", "" },
        { "prefix", token.substr(0, 21) }, { "longer", token + "A" },
        { "padded", token + "==" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(consume_pairing_token(state, c.presented));
    }
    // The refused attempts above leave the stored token usable.
    EXPECT_TRUE(consume_pairing_token(state, token));
}

TEST(PairingTokenTest, NoTokenStoredRefusesAll)
{
    auto state = PairingState {};
    EXPECT_FALSE(consume_pairing_token(state, "AAAAAAAAAAAAAAAAAAAAAA"));
    EXPECT_FALSE(consume_pairing_token(state, ""));
}

TEST(PairingTokenTest, TokenExpiresAfterItsLifetime)
{
    struct Case
    {
        std::string name;
        std::chrono::steady_clock::duration age;
        bool accepted;
    };
    // The cases assume `PAIRING_TOKEN_TTL` is 600 seconds: a token is valid while its age is below
    // that and refused from exactly 600s on.
    auto const cases = std::vector<Case> {
        { "fresh", 0s, true },
        { "599 seconds", 599s, true },
        { "just under 600 seconds", 600s - 1ns, true },
        { "600 seconds", 600s, false },
        { "601 seconds", 601s, false },
        { "a day", 24h, false },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const clock = FakeClock {};
        auto state = state_with(clock);
        auto const token = new_pairing_token(state).value();
        clock.advance(c.age);

        EXPECT_EQ(c.accepted, consume_pairing_token(state, token));
        // The token is gone whether it was accepted or refused as expired.
        EXPECT_TRUE(state.tokens.empty());
    }
}

TEST(PairingTokenTest, ExpiredTokenIsDroppedByAnyConsume)
{
    auto const clock = FakeClock {};
    auto state = state_with(clock);
    auto const token = new_pairing_token(state).value();
    // Any consume after expiry removes the stored token, even one presenting a wrong text.
    clock.advance(600s);

    EXPECT_FALSE(consume_pairing_token(state, "not the token"));
    EXPECT_TRUE(state.tokens.empty());
    // Moving the clock back to issue time proves the token was removed, not just judged too old.
    clock.advance(-600s);
    EXPECT_FALSE(consume_pairing_token(state, token));
}

TEST(PairingTokenTest, LifetimeIsTheStatesOwn)
{
    auto const clock = FakeClock {};
    auto state = state_with(clock);
    // The lifetime is read from the state when consuming, so changing `ttl` after construction
    // takes effect.
    state.ttl = 5s;
    auto const token = new_pairing_token(state).value();
    clock.advance(5s);

    EXPECT_FALSE(consume_pairing_token(state, token));
}

TEST(PairingTokenTest, ClearingTheTokensWithdrawsThem)
{
    auto state = PairingState {};
    auto const token = new_pairing_token(state).value();
    state.tokens.clear();

    EXPECT_FALSE(consume_pairing_token(state, token));
}

TEST(AddressHintsTest, KeepsRoutableIpv4AddressesSortedOnce)
{
    auto const interfaces = std::vector<platform::Ipv4Interface> {
        iface(10, 0, 0, 5),  iface(192, 168, 1, 20), iface(192, 168, 1, 3),
        iface(127, 0, 0, 1), iface(169, 254, 7, 1),  iface(192, 168, 1, 20),
    };
    EXPECT_EQ((std::vector<std::string> { "10.0.0.5:8737", "192.168.1.20:8737", "192.168.1.3:8737" }),
              address_hints(interfaces, 8737));
}

TEST(AddressHintsTest, ExclusionRules)
{
    struct Case
    {
        std::string name;
        platform::Ipv4Interface interface;
        bool kept;
    };
    // The empty name and the down state show that only the address decides.
    auto down = iface(192, 168, 0, 9);
    down.up = false;
    down.name = "";
    auto flagged_loopback = iface(10, 1, 2, 3);
    flagged_loopback.loopback = true;
    auto const cases = std::vector<Case> {
        { "loopback range start", iface(127, 0, 0, 0), false },
        { "loopback range end", iface(127, 255, 255, 255), false },
        { "link-local", iface(169, 254, 0, 1), false },
        { "next to link-local", iface(169, 253, 0, 1), true },
        { "next to link-local above", iface(169, 255, 0, 1), true },
        { "next to loopback", iface(128, 0, 0, 1), true },
        { "interface state plays no part", down, true },
        { "interface flags play no part", flagged_loopback, true },
        { "public", iface(8, 8, 8, 8), true },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const list = std::vector<platform::Ipv4Interface> { c.interface };
        EXPECT_EQ(c.kept ? 1U : 0U, address_hints(list, 1).size());
    }
}

TEST(AddressHintsTest, HintHasAddressAndPort)
{
    auto const list = std::vector<platform::Ipv4Interface> { iface(192, 168, 1, 20) };
    // The port is printed as a plain decimal after a colon, 0 and 65535 included.
    EXPECT_EQ(std::vector<std::string> { "192.168.1.20:65535" }, address_hints(list, 65535));
    EXPECT_EQ(std::vector<std::string> { "192.168.1.20:0" }, address_hints(list, 0));
}

TEST(AddressHintsTest, MachineHintsFollowTheRules)
{
    // Runs on this machine's interfaces; with none routable the list is empty and the loop checks
    // nothing.
    for (auto const& hint : address_hints(8737))
    {
        SCOPED_TRACE(hint);
        EXPECT_TRUE(std::regex_match(hint, std::regex { R"((\d{1,3}\.){3}\d{1,3}:8737)" }));
        EXPECT_FALSE(hint.starts_with("127."));
        EXPECT_FALSE(hint.starts_with("169.254."));
    }
}

TEST(PairingPayloadTest, NewPayloadHasVersionOneAndMachineHints)
{
    // The hints come from the machine's interfaces, so the test compares them with a second call
    // rather than a fixed list.
    auto const payload = new_pairing_payload("Büro", "fp", "tok", 8737);
    EXPECT_EQ(1U, payload.v);
    EXPECT_EQ("Büro", payload.name);
    EXPECT_EQ("fp", payload.fp);
    EXPECT_EQ("tok", payload.token);
    EXPECT_EQ(address_hints(8737), payload.hints);
}

TEST(PairingPayloadTest, SerializesByteExact)
{
    struct Case
    {
        std::string name;
        PairingPayload payload;
        std::string json;
    };
    auto const fp = std::string(43, 'F');
    // Field order is fixed (v, name, fp, token, hints) with no whitespace; only quotation marks,
    // backslashes and control characters are escaped, while the apostrophe and slash stay as they
    // are.
    auto const cases = std::vector<Case> {
        { "two hints",
          { 1, "Wohnzimmer-PC", fp, "abcdefghijklmnopqrstuv", { "10.0.0.5:8737", "192.168.1.20:8737" } },
          R"({"v":1,"name":"Wohnzimmer-PC","fp":")" + fp +
              R"(","token":"abcdefghijklmnopqrstuv","hints":["10.0.0.5:8737","192.168.1.20:8737"]})" },
        { "no hints", { 1, "PC", "f", "t", {} }, R"({"v":1,"name":"PC","fp":"f","token":"t","hints":[]})" },
        { "quotation mark and backslash",
          { 1, "Anna's \"PC\" \\ 1", "f", "t", {} },
          R"({"v":1,"name":"Anna's \"PC\" \\ 1","fp":"f","token":"t","hints":[]})" },
        { "non-ASCII stays UTF-8",
          { 1, "Jürgens Büro ä 日本", "f", "t", {} },
          "{\"v\":1,\"name\":\"J\xC3\xBCrgens B\xC3\xBCro \xC3\xA4 \xE6\x97\xA5\xE6\x9C\xAC\",\"fp\":\"f\","
          "\"token\":\"t\",\"hints\":[]}" },
        { "control characters",
          { 1, std::string { "a\nb\tc\x01" } + "/", "f", "t", {} },
          R"({"v":1,"name":"a\nb\tc\u0001/","fp":"f","token":"t","hints":[]})" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const text = serialize_pairing_payload(c.payload);
        ASSERT_TRUE(text) << text.error().text;
        EXPECT_EQ(c.json, *text);
    }
}

TEST(PairingPayloadTest, InvalidUtf8IsAnError)
{
    // 0xFF can never occur in UTF-8, so serializing must fail rather than emit text a scanner
    // could not decode.
    auto const payload = PairingPayload { 1, "bad \xFF name", "f", "t", {} };
    auto const text = serialize_pairing_payload(payload);
    ASSERT_FALSE(text);
    EXPECT_EQ(IoErrorKind::InvalidData, text.error().kind);

    auto const svg = pairing_qr_svg(payload);
    ASSERT_FALSE(svg);
    // `pairing_qr_svg` passes the serializer's error on with this prefix.
    EXPECT_TRUE(svg.error().text.starts_with("payload serializes: ")) << svg.error().text;
}

class QrCodeTest : public testing::TempDirTest
{
protected:
    // What a real scanner reads from the SVG: rendered to PNG, then decoded as raw bytes
    // (in binary mode the scanner adds no line break and guesses no character set).
    std::string scan(std::string const& svg)
    {
        // Files go into the fixture's temporary folder, so the cases in one test overwrite each
        // other's images.
        auto const svg_path = dir_ / "qr.svg";
        auto const png_path = dir_ / "qr.png";
        std::ofstream { svg_path, std::ios::binary } << svg;
        testing::run_command("rsvg-convert -o '" + png_path.string() + "' '" + svg_path.string() + "' 2>&1");
        // Error output goes to a log file so only the decoded data comes back on standard output.
        auto out = testing::run_command("zbarimg --quiet --raw -Sbinary '" + png_path.string() + "' 2>'" +
                                        (dir_ / "zbarimg.log").string() + "'");
        return out;
    }

    void SetUp() override
    {
        TempDirTest::SetUp();
        if (!testing::have_program("rsvg-convert") || !testing::have_program("zbarimg"))
        {
            // Skipping in `SetUp` also skips the test body.
            GTEST_SKIP() << "rsvg-convert and zbarimg are needed";
        }
    }
};

struct SvgShape
{
    int width = 0;
    int height = 0;
    std::string view_box;
    int module = 0;
    std::size_t dark_modules = 0;
};

// Fields stay zero or empty when a pattern is not found, so a malformed SVG fails the comparisons
// instead of throwing.
SvgShape shape_of(std::string const& svg)
{
    auto shape = SvgShape {};
    auto m = std::smatch {};
    if (std::regex_search(svg, m,
                          std::regex { R"re(<svg [^>]*width="(\d+)" height="(\d+)" viewBox="([^"]*)")re" }))
    {
        shape.width = std::stoi(m[1]);
        shape.height = std::stoi(m[2]);
        shape.view_box = m[3];
    }
    // The module size is taken from the first square drawn; every square is expected to be that
    // size.
    if (std::regex_search(svg, m, std::regex { R"(h(\d+)v\d+h-\d+z)" }))
    {
        shape.module = std::stoi(m[1]);
    }
    // Each dark module is one `M x y h n v n h -n z` square, so counting matches counts dark
    // modules.
    auto const squares = std::regex { R"(M\d+ \d+h\d+v\d+h-\d+z)" };
    shape.dark_modules = static_cast<std::size_t>(
        std::distance(std::sregex_iterator(svg.begin(), svg.end(), squares), std::sregex_iterator {}));
    return shape;
}

TEST_F(QrCodeTest, PairingCodeScansToThePayloadJson)
{
    struct Case
    {
        std::string name;
        PairingPayload payload;
    };
    auto const fp = std::string { "q0Jb9zZl3yT0o8N8t3QxWc6kqFvJp2m1yP3bYt2Xr4E" };
    auto const cases = std::vector<Case> {
        { "ASCII name", { 1, "Desktop-PC", fp, "Zm9vYmFyYmF6cXV4cXV1eA", { "192.168.1.20:8737" } } },
        { "non-ASCII name",
          { 1,
            "Jürgens Bürorechner – ÄÖÜß 日本",
            fp,
            "Zm9vYmFyYmF6cXV4cXV1eA",
            { "10.0.0.5:8737", "192.168.178.34:8737" } } },
        { "quotes and no hints", { 1, "\"Büro\" \\ PC", fp, "AAAAAAAAAAAAAAAAAAAAAA", {} } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const json = serialize_pairing_payload(c.payload).value();
        auto const svg = pairing_qr_svg(c.payload);
        ASSERT_TRUE(svg) << svg.error().text;
        EXPECT_EQ(json, scan(*svg));
    }
}

TEST_F(QrCodeTest, ModuleAndImageSizeFollowTheSymbol)
{
    struct Case
    {
        std::string name;
        std::size_t bytes; // 8-bit data at level M: version 1 holds 14, 2 holds 26, 4 holds 62, 40 holds 2331
        int modules;
        int module_pixels;
    };
    // Side length is 17 + 4 × version modules. The pixels per module are the smallest whole number
    // making the image at least 320 wide with its 4-module border on each side: version 1 at 11 px
    // gives 11 × 29 = 319, so 12 px gives 348.
    auto const cases = std::vector<Case> {
        { "version 1", 14, 21, 12 },    { "version 2", 20, 25, 10 }, { "version 2 full", 26, 25, 10 },
        { "version 3", 27, 29, 9 },     { "version 4", 50, 33, 8 },  { "version 10", 200, 57, 5 },
        { "version 40", 2331, 177, 2 },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto data = std::string {};
        for (auto i = std::size_t { 0 }; i < c.bytes; ++i)
        {
            // Lowercase letters only, so the length in bytes is exact and the scan can be compared
            // as text.
            data.push_back(static_cast<char>('a' + i % 26));
        }
        auto const svg = qr_svg(data);
        ASSERT_TRUE(svg) << svg.error().text;
        auto const shape = shape_of(*svg);
        auto const image = c.module_pixels * (c.modules + 8);
        EXPECT_GE(image, 320);
        EXPECT_EQ(image, shape.width);
        EXPECT_EQ(image, shape.height);
        EXPECT_EQ("0 0 " + std::to_string(image) + " " + std::to_string(image), shape.view_box);
        EXPECT_EQ(c.module_pixels, shape.module);
        EXPECT_GT(shape.dark_modules, 0U);

        // Every version is also scanned, including version 40 at 2 px per module.
        EXPECT_EQ(data, scan(*svg));
    }
}

TEST_F(QrCodeTest, DocumentShape)
{
    // "hello" fits version 1: 21 modules at 12 px plus 8 border modules give 12 × 29 = 348.
    auto const svg = qr_svg("hello").value();
    EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\"")) << svg;
    EXPECT_NE(std::string::npos, svg.find("shape-rendering=\"crispEdges\""));
    EXPECT_NE(std::string::npos, svg.find(R"(<rect x="0" y="0" width="348" height="348" fill="#ffffff"/>)"));
    EXPECT_NE(std::string::npos, svg.find(R"(<path fill="#111111" d="M48 48h12v12h-12z)"));
    auto const shape = shape_of(svg);
    // Quiet zone: no square lies within 4 modules of the edge.
    auto const squares = std::regex { R"(M(\d+) (\d+)h)" };
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), squares); it != std::sregex_iterator {}; ++it)
    {
        auto const x = std::stoi((*it)[1]);
        auto const y = std::stoi((*it)[2]);
        EXPECT_GE(x, 4 * shape.module);
        EXPECT_GE(y, 4 * shape.module);
        // The last module starts at 12 × (4 + 20) = 288 = 348 − 5 × 12, so the upper bound leaves
        // the far border of 4 modules free.
        EXPECT_LE(x, shape.width - 5 * shape.module);
        EXPECT_LE(y, shape.height - 5 * shape.module);
    }
}

TEST_F(QrCodeTest, TooMuchDataIsTheEncodersError)
{
    // 2332 bytes is one more than the 2331 that version 40 holds at level M; the encoder's message
    // is passed on unchanged.
    auto const svg = qr_svg(std::string(2332, 'a'));
    ASSERT_FALSE(svg);
    EXPECT_EQ("data too long", svg.error().text);

    // A 3000-byte name is over that limit too, and `pairing_qr_svg` reports the same text without
    // the serialization prefix.
    auto payload = PairingPayload { 1, std::string(3000, 'x'), "f", "t", {} };
    auto const too_long = pairing_qr_svg(payload);
    ASSERT_FALSE(too_long);
    EXPECT_EQ("data too long", too_long.error().text);
}

} // namespace
} // namespace tessaron
