/*
 * Finds, loads, writes and sets defaults for the app's JSON configuration and its data directory.
 * load_config reads the file and passes the bytes to parse_config, which checks them against
 * CONFIG_SCHEMA before building a Config. save_config goes the other way, through serialize_config
 * and an atomic write. migrate_legacy_data_dir moves items from the folder under LocalAppData into
 * the data directory, but only when the new directory has no config file yet and the old one does.
 * The default helpers fall back from one known folder to the next, ending at a relative "." path
 * or a fixed server name.
 */
#include "config.h"

#include "files.h"
#include "json.h"
#include "logging.h"
#include "platform/os.h"
#include "unicode.h"

#include <array>
#include <fmt/format.h>
#include <utility>
#include <vector>

namespace tessaron
{

namespace
{

constexpr std::string_view LOG_TARGET = "tessaron_core::config";
constexpr std::string_view APP_FOLDER = "Tessaron";
constexpr std::string_view FALLBACK_SERVER_NAME = "Tessaron-PC";


// Present when its metadata can be read, following links; anything that cannot be examined
// counts as absent.
bool item_exists(std::filesystem::path const& path)
{
    auto ec = std::error_code {};
    auto const status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

// Equal as sequences of path components: repeated separators, "." parts and a trailing separator
// do not make two paths different.
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b)
{
    // Empty parts, which a trailing separator produces, are skipped, and "." is dropped unless it
    // is the first part. So "a//b/./c/" and "a/b/c" compare equal, while ".." is kept as it is.
    auto const parts = [](std::filesystem::path const& p)
    {
        auto out = std::vector<std::filesystem::path> {};
        for (auto const& part : p)
        {
            if (!part.empty() && (part != "." || out.empty()))
            {
                out.push_back(part);
            }
        }
        return out;
    };
    return parts(a) == parts(b);
}

constexpr auto FOLDER_LAYOUTS = std::array<std::string_view, 2>{ "month", "day" };
constexpr auto CONFIG_FIELDS = std::array{
    json::RecordField{ .key = "target_dir" },
    json::RecordField{ .key = "server_name" },
    json::RecordField{ .key = "preferred_port", .type = json::FieldType::U16, .optional = true, .null_is_none = false },
    json::RecordField{ .key = "folder_layout",
                       .type = json::FieldType::Variant,
                       .optional = true,
                       .null_is_none = false,
                       .variants = FOLDER_LAYOUTS,
                       .expected = "`month` or `day`" },
};
constexpr auto CONFIG_SCHEMA = json::RecordSchema{ .name = "struct Config", .fields = CONFIG_FIELDS };

} // namespace

std::string_view folder_layout_name(FolderLayout layout)
{
    return layout == FolderLayout::Day ? "day" : "month";
}

std::filesystem::path data_dir_path()
{
    using platform::KnownFolder;
    // Tries roaming application data, then the user profile, then the current directory, and
    // always appends the "Tessaron" folder.
    auto base = platform::known_folder(KnownFolder::RoamingAppData);
    if (!base)
    {
        base = platform::known_folder(KnownFolder::Profile);
    }
    return base.value_or(std::filesystem::path { "." }) / APP_FOLDER;
}

void migrate_legacy_data_dir(std::filesystem::path const& data_dir)
{
    auto const local = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!local)
    {
        return;
    }
    auto const legacy = *local / APP_FOLDER;
    if (same_path(legacy, data_dir))
    {
        return;
    }
    // Once a migration has happened, the new config exists, so later calls stop here. A missing
    // legacy config also stops here, since there is nothing to migrate.
    if (item_exists(config_path(data_dir)) || !item_exists(config_path(legacy)))
    {
        return;
    }
    if (!create_dirs(data_dir))
    {
        return;
    }
    // Each item is renamed on its own. A failed rename is logged as a warning and the loop goes on
    // with the next item.
    for (auto const item : DATA_DIR_ITEMS)
    {
        auto const from = legacy / item;
        if (!item_exists(from))
        {
            continue;
        }
        auto ec = std::error_code {};
        std::filesystem::rename(from, data_dir / item, ec);
        if (ec)
        {
            log::warn(LOG_TARGET, "could not migrate legacy data",
                      { log::quoted("from", from.string()), log::field("error", ec.message()) });
        }
    }
    log::info(LOG_TARGET, "migrated data directory",
              { log::field("from", legacy.string()), log::field("to", data_dir.string()) });
}

IoResult<std::optional<Config>> load_config(std::filesystem::path const& path)
{
    auto bytes = read_file(path);
    if (!bytes)
    {
        // A missing file is not an error. It gives an empty optional, so the caller sees no config
        // rather than a failure. Other read errors and parse errors are passed on.
        if (is_not_found(bytes.error()))
        {
            return std::optional<Config> {};
        }
        return Unexpected { std::move(bytes.error()) };
    }
    auto config = parse_config(*bytes);
    if (!config)
    {
        return Unexpected { std::move(config.error()) };
    }
    return std::optional<Config> { std::move(*config) };
}

std::optional<std::filesystem::path> target_dir_from_text(std::string_view text)
{
    auto path = std::filesystem::path{ text };
    // Only "~" alone and a "~/" prefix are expanded, to the profile folder. "~/Photos" becomes
    // <profile>/Photos, while "~user" stays relative and is refused below.
    if (text == "~" || text.starts_with("~/"))
    {
        auto const home = platform::known_folder(platform::KnownFolder::Profile);
        // A profile folder that is missing or relative gives no target, rather than a relative
        // path.
        if (!home || !home->is_absolute())
        {
            return std::nullopt;
        }
        path = text == "~" ? *home : *home / std::filesystem::path{ text.substr(2) };
    }
    if (!path.is_absolute())
    {
        return std::nullopt;
    }
    return path;
}

IoResult<Config> parse_config(std::string_view bytes)
{
    auto const value = json::read_state_record(bytes, CONFIG_SCHEMA);
    if (!value)
    {
        return Unexpected { value.error() };
    }
    auto const& v = *value;
    // A null preferred_port gives DEFAULT_PORT. folder_layout gives Day only for the string "day";
    // anything else, null included, means Month.
    auto const& port = v["preferred_port"];
    auto const& layout = v["folder_layout"];
    auto const& target_text = v["target_dir"].get_ref<std::string const&>();
    auto target = target_dir_from_text(target_text);
    if (!target)
    {
        return Unexpected{ IoError::invalid_data(
            fmt::format("target_dir must be an absolute path or begin with \"~/\": {}", target_text)) };
    }
    return Config{
        .target_dir = std::move(*target),
        .server_name = v["server_name"].get<std::string>(),
        .preferred_port = port.is_null() ? DEFAULT_PORT : port.get<std::uint16_t>(),
        .folder_layout = layout.is_string() && layout.get_ref<std::string const&>() == "day" ? FolderLayout::Day
                                                                                             : FolderLayout::Month,
    };
}

IoResult<std::string> serialize_config(Config const& config)
{
    auto const& target = config.target_dir.native();
    if (!unicode::is_valid_utf8(target))
    {
        return Unexpected { IoError::invalid_data("path contains invalid UTF-8 characters") };
    }
    // Writes every field, the layout by its name, so parse_config reads back the same values.
    auto value = json::Value::object();
    value["target_dir"] = target;
    value["server_name"] = config.server_name;
    value["preferred_port"] = config.preferred_port;
    value["folder_layout"] = folder_layout_name(config.folder_layout);
    return json::dump_pretty(value);
}

IoResult<void> save_config(std::filesystem::path const& path, Config const& config)
{
    // A bare file name has an empty parent, so nothing is created. Otherwise a failure to create
    // the parent is returned before any bytes are written.
    if (auto const parent = path.parent_path(); !parent.empty())
    {
        if (auto created = create_dirs(parent); !created)
        {
            return created;
        }
    }
    auto const bytes = serialize_config(config);
    if (!bytes)
    {
        return Unexpected { bytes.error() };
    }
    return write_atomic(path, *bytes);
}

std::filesystem::path default_target_dir()
{
    using platform::KnownFolder;
    // Falls back from the Pictures folder to <profile>/Pictures, then to a relative ./Tessaron.
    if (auto pictures = platform::known_folder(KnownFolder::Pictures))
    {
        return *pictures / APP_FOLDER;
    }
    if (auto profile = platform::known_folder(KnownFolder::Profile))
    {
        return *profile / "Pictures" / APP_FOLDER;
    }
    return std::filesystem::path { "." } / APP_FOLDER;
}

std::string default_server_name()
{
    auto const host = platform::computer_name();
    if (!host)
    {
        return std::string { FALLBACK_SERVER_NAME };
    }
    return server_name_from_host(*host);
}

std::string server_name_from_host(std::string_view host)
{
    // White space is trimmed once, before any ".local" is stripped. "box.local.local" becomes
    // "box", ".local" becomes empty and so the fallback name, and "box .local" leaves "box " with
    // its trailing space.
    auto name = unicode::trim_white_space(host);
    constexpr auto suffix = std::string_view { ".local" };
    while (std::string_view { name }.ends_with(suffix))
    {
        name.resize(name.size() - suffix.size());
    }
    if (name.empty())
    {
        return std::string { FALLBACK_SERVER_NAME };
    }
    return name;
}

} // namespace tessaron
