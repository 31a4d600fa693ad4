/*
 * Checks permitted(), which decides whether a window label may use a bridge operation and, for
 * Invoke, a command, against a list of permission sets. The table expects a call to be allowed
 * only when a single set lists the label, the operation and the command together. Matching is
 * exact and case-sensitive, and sets are never merged.
 */
#include "framework/framework.h"

#include <gtest/gtest.h>

namespace tessaron::desktop::framework
{
namespace
{

TEST(FrameworkPermissionsTest, CallIsAllowedOnlyByASetThatListsTheWindowTheOperationAndTheCommand)
{
    // pair appears in both sets and wizard only in the first, so the cases can show that an
    // operation granted by the second set does not reach wizard.
    auto const sets = std::vector<PermissionSet>{
        { .windows = { "wizard", "pair" },
          .operations = { BridgeOperation::Invoke, BridgeOperation::Listen, BridgeOperation::Close },
          .commands = { "get_locale", "pairing_start" } },
        { .windows = { "pair" }, .operations = { BridgeOperation::OpenFolderDialog }, .commands = {} },
    };
    struct Case
    {
        char const* name;
        char const* label;
        BridgeOperation operation;
        char const* command;
        bool allowed;
    };
    auto const cases = std::vector<Case>{
        { "listed command", "wizard", BridgeOperation::Invoke, "get_locale", true },
        { "command of the other window too", "pair", BridgeOperation::Invoke, "pairing_start", true },
        { "command not listed", "wizard", BridgeOperation::Invoke, "enable_autostart", false },
        { "command name is exact", "wizard", BridgeOperation::Invoke, "Get_Locale", false },
        { "empty command", "wizard", BridgeOperation::Invoke, "", false },
        { "operation listed", "pair", BridgeOperation::Close, "", true },
        { "operation not listed", "wizard", BridgeOperation::Emit, "", false },
        { "operation of a second set", "pair", BridgeOperation::OpenFolderDialog, "", true },
        { "second set does not cover the other window", "wizard", BridgeOperation::OpenFolderDialog, "", false },
        { "window of no set", "settings", BridgeOperation::Listen, "", false },
        { "window of no set, listed command", "settings", BridgeOperation::Invoke, "get_locale", false },
        { "label is exact", "Wizard", BridgeOperation::Listen, "", false },
    };
    // SCOPED_TRACE names the failing row, since every row shares one EXPECT.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.allowed, permitted(sets, c.label, c.operation, c.command));
    }
    // An empty set list allows nothing. The call also shows that the command argument may be left
    // out.
    EXPECT_FALSE(permitted({}, "wizard", BridgeOperation::Listen));
}

} // namespace
} // namespace tessaron::desktop::framework
