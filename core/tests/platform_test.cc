#include "platform/os.h"

#include <algorithm>
#include <fstream>

#include "encoding.h"
#include "test_support.h"

namespace tessaron::platform
{
namespace
{

using tessaron::testing::EnvGuard;

class PlatformTest : public tessaron::testing::TempDirTest
{
};

TEST_F(PlatformTest, KnownFoldersFollowTheXdgVariables)
{
    auto const home = EnvGuard{ "HOME", (dir_ / "home").string() };
    auto const config = EnvGuard{ "XDG_CONFIG_HOME", std::nullopt };
    auto const data = EnvGuard{ "XDG_DATA_HOME", (dir_ / "data").string() };
    EXPECT_EQ(dir_ / "home" / ".config", known_folder(KnownFolder::RoamingAppData));
    EXPECT_EQ(dir_ / "data", known_folder(KnownFolder::LocalAppData));
    EXPECT_EQ(dir_ / "home", known_folder(KnownFolder::Profile));
    EXPECT_EQ(dir_ / "home" / "Pictures", known_folder(KnownFolder::Pictures));

    std::filesystem::create_directories(dir_ / "home" / ".config");
    std::ofstream{ dir_ / "home" / ".config" / "user-dirs.dirs" } << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(dir_ / "home" / "Bilder", known_folder(KnownFolder::Pictures));

    auto const relative = EnvGuard{ "XDG_CONFIG_HOME", "relative/path" };
    EXPECT_EQ(dir_ / "home" / ".config", known_folder(KnownFolder::RoamingAppData));
}

TEST_F(PlatformTest, AvailableBytesHonoursTheOverrideAndFailsForMissingPaths)
{
    EXPECT_TRUE(available_bytes(dir_));
    EXPECT_FALSE(available_bytes(dir_ / "missing"));
    auto const o = EnvGuard{ "TESSARON_FREE_SPACE_OVERRIDE", "1234" };
    EXPECT_EQ(1234u, *available_bytes(dir_));
}

TEST_F(PlatformTest, RandomBytesAndInterfaces)
{
    auto a = std::array<std::byte, 32>{};
    auto b = std::array<std::byte, 32>{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    EXPECT_NE(a, b);
    auto const interfaces = ipv4_interfaces();
    EXPECT_TRUE(std::any_of(interfaces.begin(), interfaces.end(), [](auto const& i) { return i.loopback; }));
    EXPECT_TRUE(local_utc_offset(std::chrono::system_clock::now()));
}

TEST(EncodingTest, Base64FormsRoundTripAndRejectNonCanonicalText)
{
    auto const text = std::string_view{ "\xfb\xff\x00\x01", 4 };
    EXPECT_EQ("-_8AAQ", base64url_encode(as_bytes(text)));
    EXPECT_EQ("+/8AAQ==", base64_encode(as_bytes(text)));
    EXPECT_EQ(4u, base64url_decode("-_8AAQ")->size());
    EXPECT_EQ(4u, base64_decode("+/8AAQ==")->size());
    EXPECT_FALSE(base64url_decode("-_8AAR")); // unused bits set
    EXPECT_FALSE(base64url_decode("-_8AAQ=="));
    EXPECT_FALSE(base64url_decode("+/8AAQ"));
    EXPECT_FALSE(base64url_decode("A"));
    EXPECT_EQ("", base64url_encode({}));
}

} // namespace
} // namespace tessaron::platform
