/*
 * Turns the pages' command calls into answers: invoke_commands matches the exact name, reads typed
 * named arguments through typed_argument (a refused argument answers the call and stops the
 * command) and calls one body per command. Most bodies lock App's running slot and read or change
 * the running backend's server state while that lock is held. Settings are read through
 * readable_config, except in set_folder_layout, which tells a failed read from a missing file.
 * wizard_finish and set_folder_layout both take App's settings turn before saving config.json and
 * starting a backend, so one's save and start never fall between the other's.
 */
#include "commands.h"

#include "identity.h"

#include "backend.h"
#include "config.h"
#include "data_dir.h"
#include "devices.h"
#include "json.h"
#include "logging.h"
#include "pairing.h"
#include "resort.h"
#include "server/runtime.h"
#include "server/state.h"
#include "status.h"
#include "translations.h"
#include "tray.h"
#include "unicode.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaron::desktop
{
namespace
{

using framework::CommandCall;
using framework::CommandDisposition;
using framework::CommandReply;
using framework::Json;

// Breaks the build if the framework's JSON type is ever not json::Value, so the serializers'
// objects go into a reply without conversion.
static_assert(std::is_same_v<Json, json::Value>, "the pages' JSON keeps the records' key order");

std::string display_path(std::filesystem::path const& path)
{
    // The native path text is passed through unicode::to_valid_utf8 before it becomes a JSON
    // string for the page.
    return unicode::to_valid_utf8(path.string());
}

// config.json when it exists and can be read; the read error is dropped.
std::optional<Config> readable_config(App const& app)
{
    auto loaded = load_config(config_path(app.data_dir));
    // load_config fails on a read error and gives an empty optional when there is no config; both
    // become nullopt here, so callers cannot tell them apart.
    if (!loaded || !*loaded)
    {
        return std::nullopt;
    }
    return std::move(**loaded);
}

// What came in place of an argument, in plain words: null, true, the number 5, the text "x", a list.
std::string what_came(Json const& value)
{
    switch (value.type())
    {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // dump prints the number as JSON does, so 5 gives "the number 5" and 2.5 gives "the number
    // 2.5".
    case Json::value_t::number_float: return "the number " + value.dump();
    // dump quotes the text, without indentation or ASCII escaping; the replace handler keeps it
    // from throwing on invalid UTF-8 in the text.
    case Json::value_t::string: return "the text " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    // Reached for the remaining JSON kinds, such as binary values.
    default: return "something else";
    }
}

// The refusal of a missing or mistyped argument: "set_folder_layout needs dayFolders: true or
// false, not the text "true"".
std::string needs(CommandCall const& call, std::string_view key, std::string_view takes, Json const* given)
{
    // A null `given` covers both an absent key and arguments that are not an object at all.
    if (given == nullptr)
    {
        return fmt::format("{} needs {}: {}, and none was given", call.name, key, takes);
    }
    return fmt::format("{} needs {}: {}, not {}", call.name, key, takes, what_came(*given));
}

// The named argument of type T; `takes` says what the argument takes ("a text", "true or false").
template <class T>
std::expected<T, std::string> typed_argument(CommandCall const& call, std::string_view key, bool (Json::*is_type)() const,
                                             std::string_view takes)
{
    // Stays null when the arguments are not an object or lack the key, so both cases get the "none
    // was given" text.
    auto const* value = static_cast<Json const*>(nullptr);
    if (call.args.is_object())
    {
        if (auto const found = call.args.find(key); found != call.args.end())
        {
            value = &*found;
        }
    }
    // is_type is a Json member such as &Json::is_string; get<T> runs only after it held. Example:
    // wizard_finish without targetDir answers "wizard_finish needs targetDir: a text, and none was
    // given".
    if (value == nullptr || !(value->*is_type)())
    {
        return std::unexpected{ needs(call, key, takes, value) };
    }
    return value->get<T>();
}

std::expected<std::string, std::string> text_argument(CommandCall const& call, std::string_view key)
{
    return typed_argument<std::string>(call, key, &Json::is_string, "a text");
}

std::expected<bool, std::string> boolean_argument(CommandCall const& call, std::string_view key)
{
    return typed_argument<bool>(call, key, &Json::is_boolean, "true or false");
}

// Answers an argument's refusal; true when there was one.
template <class T> bool refused(std::expected<T, std::string> const& argument, CommandReply const& reply)
{
    if (argument)
    {
        return false;
    }
    // The refusal is the command's answer; the caller must not reply again after true.
    reply(std::unexpected{ argument.error() });
    return true;
}

void answer_status(CommandReply const& reply, framework::Status const& status)
{
    if (status)
    {
        // A successful action is answered with JSON null.
        reply(Json(nullptr));
    }
    else
    {
        reply(std::unexpected{ status.error() });
    }
}

// The folder opener's steps for a folder: create it (a failure is left to the opener to report),
// then open it.
framework::Status open_created_folder(AppHandle const& handle, std::filesystem::path const& folder)
{
    auto ec = std::error_code{};
    // The creation error is ignored on purpose: if the folder still does not exist, open_folder
    // fails and its error text is the answer.
    std::filesystem::create_directories(folder, ec);
    return handle.framework().open_folder(folder);
}

net::awaitable<void> answer_folder_layout(AppHandle handle, bool day_folders, CommandReply reply)
{
    // Starts as a success with a null value and is overwritten on every path of the try below.
    auto answer = std::expected<Json, std::string>{};
    try
    {
        // Named first: g++ 12 destroys the temporaries of a co_await expression twice.
        auto switching = set_folder_layout(handle, day_folders);
        auto result = co_await std::move(switching);
        answer = result ? std::expected<Json, std::string>{ resort_report_json(*result) }
                        : std::unexpected{ std::move(result.error()) };
    }
    catch (std::exception const& e)
    {
        // An exception from the coroutine becomes its what() text, so the page gets an answer
        // instead of none.
        answer = std::unexpected{ std::string{ e.what() } };
    }
    // The page's call is answered on every path, also when the task itself failed.
    reply(std::move(answer));
}

} // namespace

Json get_status(App& app)
{
    // The lambda drops the slot's lock as it returns, so it is held only for the snapshot and not
    // while shown_status runs.
    auto const snapshot = [&app]
    {
        auto const running = app.running.lock();
        return *running ? (*running)->state->status.status_snapshot() : Status{};
    }();
    return status_to_json(shown_status(app, snapshot));
}

Json get_config(App const& app)
{
    auto const config = readable_config(app);
    if (!config)
    {
        return nullptr;
    }
    auto view = Json::object();
    view["target_dir"] = display_path(config->target_dir);
    view["server_name"] = config->server_name;
    // Every layout other than Day, that is Month, reads as false.
    view["day_folders"] = config->folder_layout == FolderLayout::Day;
    return view;
}

std::string get_locale()
{
    return is_german_ui() ? "de" : "en";
}

Json wizard_defaults(App const& app)
{
    log::info(LOG_TARGET, "wizard_defaults invoked");
    auto defaults = Json::object();
    // An unreadable config.json is treated like none: the defaults are offered and configured is
    // false.
    if (auto const config = readable_config(app))
    {
        defaults["target_dir"] = display_path(config->target_dir);
        defaults["server_name"] = config->server_name;
        defaults["configured"] = true;
    }
    else
    {
        defaults["target_dir"] = display_path(default_target_dir());
        defaults["server_name"] = default_server_name();
        defaults["configured"] = false;
    }
    return defaults;
}

std::expected<Json, std::string> pairing_start(App& app)
{
    log::info(LOG_TARGET, "pairing_start invoked");
    // Held to the answer, so that no backend replacement runs in between.
    auto const running = app.running.lock();
    if (!*running)
    {
        return std::unexpected{ translate("error.not_running") };
    }
    auto const& backend = **running;
    // Read under the lock, so the port in the answer is the one of the backend whose pairing code
    // is made.
    auto const port = backend.port();
    auto payload = server::start_pairing(*backend.state, port);
    if (!payload)
    {
        return std::unexpected{ payload.error().text };
    }
    auto svg = pairing_qr_svg(*payload);
    if (!svg)
    {
        return std::unexpected{ svg.error().text };
    }
    auto payload_json = serialize_pairing_payload(*payload);
    auto info = Json::object();
    info["svg"] = std::move(*svg);
    // A payload that cannot be serialized leaves payload_json empty instead of failing the
    // command; the QR code is still answered.
    info["payload_json"] = payload_json ? std::move(*payload_json) : std::string{};
    info["server_name"] = payload->name;
    info["port"] = port;
    info["hints"] = payload->hints;
    info["fingerprint"] = payload->fp;
    return info;
}

void pairing_stop(App& app)
{
    auto const running = app.running.lock();
    if (*running)
    {
        // Does nothing without a running backend, unlike stop_pairing, which answers
        // error.not_running.
        server::clear_pairing_tokens(*(*running)->state);
    }
}

Json list_devices(App& app)
{
    auto list = Json::array();
    // Held while the devices are listed, so the list belongs to one backend's state.
    auto const running = app.running.lock();
    if (!*running)
    {
        return list;
    }
    for (auto const& device : server::paired_devices(*(*running)->state))
    {
        list.push_back(serialize_paired_device(device));
    }
    return list;
}

std::expected<bool, std::string> remove_device(App& app, std::string_view fingerprint)
{
    auto const running = app.running.lock();
    if (!*running)
    {
        return std::unexpected{ translate("error.not_running") };
    }
    auto removed = server::remove_device(*(*running)->state, fingerprint);
    if (!removed)
    {
        return std::unexpected{ removed.error().text };
    }
    // False when no device had this fingerprint; the page receives it as a JSON boolean.
    return *removed;
}

framework::Status open_target_folder(AppHandle const& handle)
{
    auto const config = readable_config(handle.app());
    if (!config)
    {
        // Also the answer when config.json exists but cannot be read.
        return std::unexpected{ std::string{ NO_TARGET_DIR } };
    }
    return open_created_folder(handle, config->target_dir);
}

framework::Status open_log_folder(AppHandle const& handle)
{
    return open_created_folder(handle, handle.app().data_dir / "logs");
}

framework::Status wizard_finish(AppHandle const& handle, std::string_view target_dir, std::string_view server_name,
                                bool day_folders)
{
    log::info(LOG_TARGET, "wizard_finish invoked",
              { log::quoted("target_dir", target_dir), log::quoted("server_name", server_name),
                log::field("day_folders", day_folders) });
    // A relative folder would lie below whatever folder the program was started from.
    auto const target = target_dir_from_text(unicode::trim_white_space(target_dir));
    if (!target)
    {
        return std::unexpected{ translate("error.target_dir") };
    }
    auto name = unicode::trim_white_space(server_name);
    // A name of spaces only is empty after trimming and refused.
    if (name.empty())
    {
        return std::unexpected{ translate("error.server_name") };
    }
    // The name becomes the certificate's common name, which holds at most 64 characters.
    if (!fits_certificate_name(name))
    {
        return std::unexpected{ translate("error.server_name_long") };
    }
    auto const& folder = *target;
    // Unlike open_created_folder, a creation failure here stops the set-up: the error's text
    // follows TARGET_DIR_NOT_CREATABLE.
    auto ec = std::error_code{};
    std::filesystem::create_directories(folder, ec);
    if (ec)
    {
        return std::unexpected{ std::string{ TARGET_DIR_NOT_CREATABLE } + IoError::from_code(ec).text };
    }

    auto& app = handle.app();
    // Saved and started in one turn: a layout switch that runs meanwhile ends first (its re-sort
    // included), and its save cannot come between this one and its start.
    auto const turn = app.settings.take();
    auto const kept = readable_config(app);
    // The preferred port survives a repeated set-up; without a readable config it is DEFAULT_PORT.
    auto const config = Config{ .target_dir = folder,
                                .server_name = std::move(name),
                                .preferred_port = kept ? kept->preferred_port : DEFAULT_PORT,
                                .folder_layout = day_folders ? FolderLayout::Day : FolderLayout::Month };
    // The config is saved before the start, so a failed save starts nothing and a failed start
    // leaves the new config saved.
    if (auto saved = save_config(config_path(app.data_dir), config); !saved)
    {
        return std::unexpected{ std::string{ CONFIG_NOT_SAVABLE } + saved.error().text };
    }

    // Blocks this thread until the server listens or fails, with the settings turn still held.
    if (auto started = start_backend(handle, config); !started)
    {
        auto text = backend_start_error_text(started.error());
        log::error(LOG_TARGET, "backend start from wizard failed", { log::field("error", text) });
        // A start failure is shown through show_start_failure as well as returned to the page.
        show_start_failure(handle, text);
        return std::unexpected{ std::move(text) };
    }
    log::info(LOG_TARGET, "backend started from wizard");
    return {};
}

net::awaitable<std::expected<ResortReport, std::string>> set_folder_layout(AppHandle handle, bool day_folders)
{
    auto const layout = day_folders ? FolderLayout::Day : FolderLayout::Month;
    // One switch after the other, each with its re-sort: a second one replaces the backend only
    // once the first re-sort has written its entries back.
    auto taking = handle.app().settings.take_async();
    auto const turn = co_await std::move(taking);
    auto const path = config_path(handle.app().data_dir);
    auto loaded = load_config(path);
    // A read error answers its own text, while a missing config.json answers NOT_SET_UP.
    if (!loaded)
    {
        co_return std::unexpected{ std::move(loaded.error().text) };
    }
    if (!*loaded)
    {
        co_return std::unexpected{ std::string{ NOT_SET_UP } };
    }
    auto config = std::move(**loaded);
    // With the same layout nothing is saved or restarted, but the re-sort below still runs against
    // the running backend.
    if (config.folder_layout != layout)
    {
        config.folder_layout = layout;
        // Before the layout is saved: an interruption from here on leaves files in the old
        // layout, which the next backend start then re-sorts.
        if (auto marked = mark_resort_pending(index_dir(handle.app().data_dir)); !marked)
        {
            log::warn(LOG_TARGET, "resort not marked as begun", { log::field("error", marked.error().text) });
        }
        if (auto saved = save_config(path, config); !saved)
        {
            co_return std::unexpected{ std::move(saved.error().text) };
        }
        // LeaveToCaller because this function re-sorts every file itself right after the start.
        auto starting = start_backend_async(handle, config, InterruptedResort::LeaveToCaller);
        auto started = co_await std::move(starting);
        if (!started)
        {
            auto text = backend_start_error_text(started.error());
            show_start_failure(handle, text);
            co_return std::unexpected{ std::move(text) };
        }
    }

    // Fails with error.not_running when the layout was unchanged and no backend runs.
    auto state = running_backend(handle.app());
    if (!state)
    {
        co_return std::unexpected{ std::move(state.error()) };
    }
    // Named first: g++ 12 destroys the temporaries of a co_await expression twice, and this
    // job holds a reference to the server state, which would then be released once too often.
    auto job = [state = std::move(*state)] { return server::resort_all(*state); };
    auto resorting = server::run_blocking(handle.runtime().blocking_executor(), std::move(job));
    auto resorted = co_await std::move(resorting);
    // The error of run_blocking's result is answered as its text.
    if (!resorted)
    {
        co_return std::unexpected{ std::move(resorted.error().text) };
    }
    co_return std::move(*resorted);
}

Json resort_report_json(ResortReport const& report)
{
    auto json = Json::object();
    json["moved"] = report.moved;
    json["unchanged"] = report.unchanged;
    json["missing"] = report.missing;
    json["errors"] = report.errors;
    return json;
}

CommandDisposition invoke_commands(AppHandle const& handle, CommandCall call, CommandReply reply)
{
    auto& app = handle.app();
    auto const& name = call.name;
    // Names are compared byte for byte, in this order; each branch answers exactly once.
    if (name == "get_status")
    {
        reply(get_status(app));
    }
    else if (name == "get_config")
    {
        reply(get_config(app));
    }
    else if (name == "get_locale")
    {
        reply(Json(get_locale()));
    }
    else if (name == "wizard_defaults")
    {
        reply(wizard_defaults(app));
    }
    else if (name == "pairing_start")
    {
        reply(pairing_start(app));
    }
    else if (name == "pairing_stop")
    {
        pairing_stop(app);
        reply(Json(nullptr));
    }
    else if (name == "list_devices")
    {
        reply(list_devices(app));
    }
    else if (name == "remove_device")
    {
        auto const fingerprint = text_argument(call, "fingerprint");
        if (refused(fingerprint, reply))
        {
            return CommandDisposition::Handled;
        }
        // Runs only after the fingerprint argument passed the text check.
        auto removed = remove_device(app, *fingerprint);
        reply(removed ? std::expected<Json, std::string>{ Json(*removed) } : std::unexpected{ removed.error() });
    }
    else if (name == "open_target_folder")
    {
        answer_status(reply, open_target_folder(handle));
    }
    else if (name == "open_log_folder")
    {
        answer_status(reply, open_log_folder(handle));
    }
    else if (name == "wizard_finish")
    {
        auto const target_dir = text_argument(call, "targetDir");
        auto const server_name = text_argument(call, "serverName");
        auto const day_folders = boolean_argument(call, "dayFolders");
        // || stops at the first refusal, so only one refusal is answered even when several
        // arguments are wrong.
        if (refused(target_dir, reply) || refused(server_name, reply) || refused(day_folders, reply))
        {
            return CommandDisposition::Handled;
        }
        answer_status(reply, wizard_finish(handle, *target_dir, *server_name, *day_folders));
    }
    else if (name == "set_folder_layout")
    {
        auto const day_folders = boolean_argument(call, "dayFolders");
        if (refused(day_folders, reply))
        {
            return CommandDisposition::Handled;
        }
        // The reply moves into the task, so Handled is returned before the page gets its answer.
        spawn_task(handle, "set_folder_layout", answer_folder_layout(handle, *day_folders, std::move(reply)));
    }
    else
    {
        // An unknown name is not answered here; the framework receives Unknown.
        return CommandDisposition::Unknown;
    }
    return CommandDisposition::Handled;
}

framework::CommandHandler command_handler(AppHandle handle)
{
    // The handle is copied into the handler, so it outlives the handle passed in.
    return [handle](CommandCall call, CommandReply reply) {
        return invoke_commands(handle, std::move(call), std::move(reply));
    };
}

} // namespace tessaron::desktop
