/*
 * Describes the set-up and pairing windows and opens them on demand, bringing back a window that
 * already exists under its label instead of making another. open_pairing_window checks the running
 * slot under its lock and falls back to the wizard while no backend is stored. Every window made
 * here gets one handler, which calls stop_pairing when the window is destroyed.
 */
#include "windows.h"

#include "backend.h"
#include "logging.h"
#include "translations.h"

namespace tessaron::desktop
{

namespace
{

framework::WindowEventHandler window_events(AppHandle const& handle)
{
    // The handle is captured by copy, so the handler stays usable after this function returns;
    // every event is passed on to on_app_window_event.
    return [handle](framework::WindowEvent const& event) { on_app_window_event(handle, event); };
}

} // namespace

framework::WindowSpec wizard_window_spec()
{
    return framework::WindowSpec{ .label = std::string{ WIZARD_LABEL },
                                  .title = translate("window.wizard"),
                                  .width = 560,
                                  .height = 680,
                                  .resizable = false,
                                  .centred = true };
}

framework::WindowSpec pair_window_spec()
{
    return framework::WindowSpec{ .label = std::string{ PAIR_LABEL },
                                  .title = translate("window.pair"),
                                  .width = 560,
                                  .height = 720,
                                  .resizable = false,
                                  .centred = true };
}

framework::Status open_wizard(AppHandle const& handle)
{
    auto& framework = handle.framework();
    // The label is the window's identity: an existing window is brought back instead of a second
    // one being created, and the show and focus results are dropped because the window is there
    // either way.
    if (framework.window_exists(WIZARD_LABEL))
    {
        (void)framework.show_window(WIZARD_LABEL);
        (void)framework.focus_window(WIZARD_LABEL);
        return {};
    }
    log::info(LOG_TARGET, "opening wizard window");
    return framework.create_window(wizard_window_spec(), window_events(handle));
}

void open_pairing_window(AppHandle const& handle)
{
    auto const running = [&] {
        // The lock lives only inside this lambda, so it is released before any of the window calls
        // below.
        auto slot = handle.app().running.lock();
        return slot->has_value();
    }();
    if (!running)
    {
        (void)open_wizard(handle);
        return;
    }
    auto& framework = handle.framework();
    if (framework.window_exists(PAIR_LABEL))
    {
        (void)framework.show_window(PAIR_LABEL);
        (void)framework.unminimize_window(PAIR_LABEL);
        (void)framework.focus_window(PAIR_LABEL);
        return;
    }
    log::info(LOG_TARGET, "opening pairing window");
    // A failed creation is logged here and not returned, unlike in open_wizard, so callers such as
    // on_second_instance have nothing to handle.
    if (auto created = framework.create_window(pair_window_spec(), window_events(handle)); !created)
    {
        log::error(LOG_TARGET, "could not open pairing window", { log::field("error", created.error()) });
    }
}

void on_app_window_event(AppHandle const& handle, framework::WindowEvent const& event)
{
    // stop_pairing answers with the not-running error while no backend runs; that answer is
    // dropped, so closing a window needs no backend.
    if (event.kind == framework::WindowEventKind::Destroyed)
    {
        (void)stop_pairing(handle.app());
    }
}

void on_second_instance(AppHandle const& handle, std::vector<std::string> const& /*args*/,
                        std::filesystem::path const& /*cwd*/)
{
    open_pairing_window(handle);
}

} // namespace tessaron::desktop
