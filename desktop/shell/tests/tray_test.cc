/*
 * Tests the tray's presentation helpers. status_text renders each Status variant in English and
 * German, and tray_tooltip wraps that text with the program name. status_icon draws a 32 by 32
 * RGBA image whose colour channels carry one colour per state and whose alpha plane forms a disc.
 * tray_menu returns the menu rows in a fixed order. Two local helpers let the icon tests pin the
 * whole alpha plane by its SHA-256 hash and probe single alpha values at the disc's edge. Each
 * table-driven test wraps its cases in SCOPED_TRACE so a failure names its case.
 */
#include "tray.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

namespace tessaron::desktop
{
namespace
{

// Hashes the bytes with OpenSSL's one-shot EVP_Digest; `size` receives the digest length, 32 for
// SHA-256, so the result is 64 lowercase hex characters.
std::string sha256_hex(std::vector<std::uint8_t> const& bytes)
{
    auto digest = std::array<unsigned char, EVP_MAX_MD_SIZE>{};
    auto size = 0u;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    auto out = std::string{};
    for (auto i = 0u; i < size; ++i)
    {
        static constexpr char hex[] = "0123456789abcdef";
        // High nibble first: a byte 0xAB gives 0xAB >> 4 = 10, that is 'a', then 0xAB & 15 = 11,
        // that is 'b'.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Pixels are row-major with 4 bytes each and alpha at offset 3, so (x 1, y 2) in a 32-wide image
// reads index (2 * 32 + 1) * 4 + 3 = 263; callers must keep x and y inside the image, as nothing
// is bounds-checked.
std::uint8_t alpha_at(framework::RgbaImage const& image, int x, int y)
{
    return image.pixels[static_cast<std::size_t>((y * image.width + x) * 4 + 3)];
}

TEST(TrayStatus, StatusTextInBothLanguages)
{
    struct Case
    {
        char const* name;
        Status status;
        char const* english;
        char const* german;
    };
    // Covers both ends of the progress range and an empty error. In the Receiving cases only the
    // second field and the percentage reach the text. The error detail is passed through
    // untranslated; only its prefix changes with the language.
    auto const cases = std::vector<Case>{
        { "starting", Status{ Status::Starting{} }, "Starting \xe2\x80\xa6", "Starte \xe2\x80\xa6" },
        { "ready, the port not shown", Status{ Status::Ready{ 8737 } }, "Ready", "Bereit" },
        { "receiving, the file and port not shown", Status{ Status::Receiving{ 8737, "Pixel 7", "IMG_1.jpg", 42 } },
          "Receiving from Pixel 7 \xe2\x80\xa6 42 %", "Empfange von Pixel 7 \xe2\x80\xa6 42 %" },
        { "receiving at 0 %", Status{ Status::Receiving{ 1, "a", "f", 0 } }, "Receiving from a \xe2\x80\xa6 0 %",
          "Empfange von a \xe2\x80\xa6 0 %" },
        { "receiving at 100 %", Status{ Status::Receiving{ 1, "a", "f", 100 } },
          "Receiving from a \xe2\x80\xa6 100 %", "Empfange von a \xe2\x80\xa6 100 %" },
        { "error", Status{ Status::Error{ "target folder not available: /x: gone" } },
          "Error: target folder not available: /x: gone", "Fehler: target folder not available: /x: gone" },
        { "empty error", Status{ Status::Error{ "" } }, "Error: ", "Fehler: " },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.english, status_text(c.status, Language::English));
        EXPECT_EQ(c.german, status_text(c.status, Language::German));
    }
}

// tray_tooltip takes text that is already translated, so the tooltip's language follows whatever
// status_text produced.
TEST(TrayStatus, TooltipJoinsNameAndStatusWithEnDash)
{
    EXPECT_EQ("Tessaron \xe2\x80\x93 Receiving from Pixel 7 \xe2\x80\xa6 42 %",
              tray_tooltip(status_text(Status{ Status::Receiving{ 1, "Pixel 7", "f", 42 } }, Language::English)));
}

TEST(TrayStatus, IconIsADiscOfTheStateColour)
{
    struct Case
    {
        char const* name;
        Status status;
        std::array<std::uint8_t, 3> rgb;
    };
    auto const cases = std::vector<Case>{
        { "starting", Status{ Status::Starting{} }, { 140, 140, 140 } },
        { "ready", Status{ Status::Ready{ 1 } }, { 31, 138, 112 } },
        { "receiving", Status{ Status::Receiving{ 1, "d", "f", 5 } }, { 38, 110, 200 } },
        { "error", Status{ Status::Error{ "x" } }, { 200, 48, 48 } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const image = status_icon(c.status);
        ASSERT_EQ(32, image.width);
        ASSERT_EQ(32, image.height);
        // 32 * 32 pixels * 4 channels = 4096 bytes.
        ASSERT_EQ(4096u, image.pixels.size());
        auto alpha = std::vector<std::uint8_t>{};
        // Every pixel, transparent ones included, must carry the state's colour, so only the alpha
        // plane draws the disc.
        for (auto i = std::size_t{ 0 }; i < image.pixels.size(); i += 4)
        {
            ASSERT_EQ(c.rgb[0], image.pixels[i]);
            ASSERT_EQ(c.rgb[1], image.pixels[i + 1]);
            ASSERT_EQ(c.rgb[2], image.pixels[i + 2]);
            alpha.push_back(image.pixels[i + 3]);
        }
        // The alpha plane, rows top to bottom, computed independently in IEEE single precision.
        EXPECT_EQ("1be134331b9fa742c91d5a5807c35a953207839192d97b3e7a1f8402582dac6f", sha256_hex(alpha));
    }
}

TEST(TrayStatus, IconAlphaAtChosenPixels)
{
    auto const image = status_icon(Status{ Status::Ready{ 1 } });
    struct Case
    {
        int x, y;
        std::uint8_t alpha;
    };
    // (x, y): the centre is opaque; (15, 0) lies 15.51 from the centre; 14.5087 gives 125; the
    // diagonal edge (5, 5) at 14.849 gives 38.
    auto const cases = std::vector<Case>{
        { 15, 15, 255 }, { 16, 16, 255 }, { 15, 0, 0 }, { 0, 15, 0 },  { 15, 1, 125 }, { 1, 15, 125 },
        { 30, 15, 125 }, { 5, 5, 38 },    { 26, 26, 38 }, { 4, 4, 0 },  { 3, 8, 107 },  { 0, 0, 0 },
        { 31, 0, 0 },    { 0, 31, 0 },    { 31, 31, 0 },  { 2, 15, 255 },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(c.alpha, alpha_at(image, c.x, c.y));
    }
    // Point reflection through the centre and mirroring across the main diagonal must leave every
    // alpha unchanged; ASSERT stops at the first mismatch rather than reporting up to 1024
    // failures.
    for (auto y = 0; y < 32; ++y)
    {
        for (auto x = 0; x < 32; ++x)
        {
            ASSERT_EQ(alpha_at(image, x, y), alpha_at(image, 31 - x, 31 - y)) << x << "," << y;
            ASSERT_EQ(alpha_at(image, x, y), alpha_at(image, y, x)) << x << "," << y;
        }
    }
}

TEST(TrayStatus, MenuHasNineEntriesInOrder)
{
    auto const menu = tray_menu();
    struct Row
    {
        char const* id;
        bool separator;
        bool enabled;
    };
    auto const expected = std::vector<Row>{
        { "status", false, false }, { "", true, true },       { "pair", false, true },
        { "open", false, true },    { "", true, true },       { "version", false, false },
        { "update", false, true },  { "", true, true },       { "quit", false, true },
    };
    // The expected rows are status, separator, pair, open, separator, version, update, separator,
    // quit; a separator's `enabled` is not checked.
    ASSERT_EQ(expected.size(), menu.size());
    for (auto i = std::size_t{ 0 }; i < menu.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].id, menu[i].id);
        EXPECT_EQ(expected[i].separator, menu[i].separator);
        if (!menu[i].separator)
        {
            EXPECT_EQ(expected[i].enabled, menu[i].enabled);
            EXPECT_FALSE(menu[i].text.empty());
            // No text may contain '&', so no entry defines a keyboard accelerator.
            EXPECT_EQ(std::string::npos, menu[i].text.find('&')) << "no keyboard accelerator";
        }
    }
    EXPECT_EQ("Version 0.1.3", menu[5].text);
    // Without a language argument, tray_menu and translate must use the same default language for
    // these texts to match.
    EXPECT_EQ(translate("status.starting"), menu[0].text);
    EXPECT_EQ(translate("menu.pair"), menu[2].text);
    EXPECT_EQ(translate("menu.quit"), menu[8].text);
}

// The menu's texts in both languages, as the user reads them: a text that parts from the table
// (in either language) fails here.
TEST(TrayStatus, MenuTextsInBothLanguages)
{
    struct Case
    {
        char const* id;
        char const* english;
        char const* german;
    };
    auto const cases = std::vector<Case>{
        { "status", "Starting \xe2\x80\xa6", "Starte \xe2\x80\xa6" },
        { "pair", "Connect a new device\xe2\x80\xa6", "Neues Ger\xc3\xa4t verbinden\xe2\x80\xa6" },
        { "open", "Open folder", "Ordner \xc3\xb6" "ffnen" },
        { "version", "Version 0.1.3", "Version 0.1.3" },
        { "update", "Check for updates", "Nach Updates suchen" },
        { "quit", "Quit", "Beenden" },
    };
    auto const english = tray_menu(Language::English);
    auto const german = tray_menu(Language::German);
    // Looks an entry up by id through a projection onto MenuItem::id; an absent id yields
    // "(missing)", so the failure message shows the gap instead of dereferencing end().
    auto const text_of = [](std::vector<framework::MenuItem> const& menu, std::string_view id) {
        auto const found = std::ranges::find(menu, id, &framework::MenuItem::id);
        return found == menu.end() ? std::string{ "(missing)" } : found->text;
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.english, text_of(english, c.id));
        EXPECT_EQ(c.german, text_of(german, c.id));
    }
}

} // namespace
} // namespace tessaron::desktop
