// run_application on Qt 6 Widgets: the main loop, the single-instance guard, the tray, dialogs, the
// folder opener and autostart. The windows live in a module that links Qt WebEngine and is loaded
// when the first window opens (windows_module.h).

#include "framework/framework.h"
#include "framework/qt/desktop_entry.h"
#include "framework/qt/qt_log.h"
#include "framework/qt/single_instance.h"
#include "framework/qt/tray.h"
#include "framework/qt/windows_module.h"

#include "json.h"
#include "logging.h"
#include "platform/processes.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QPluginLoader>
#include <QPointer>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#ifndef TESSARON_MODULE_DIR
#define TESSARON_MODULE_DIR ""
#endif

namespace tessaron::desktop::framework
{
namespace
{

// Log target for every line this file writes, so the framework's messages can be told apart from
// the rest of the program's.
constexpr auto TARGET = "tessaron_desktop_lib::framework";
// The module's file name. It is looked for first next to the program, then in TESSARON_MODULE_DIR
// when that is not empty.
constexpr auto WINDOWS_MODULE = "tessaron-windows.so";

// Copies a view into an owning string so it can be joined with "+" into an error text.
std::string text_of(std::string_view label)
{
    return std::string{ label };
}

// Framework on Qt. The window host is null until the first create_window loads the module. Until
// then window_exists is false and show, unminimize and focus fail with "no window labelled
// <label>". The tray exists only after create_tray.
class QtFramework final : public Framework
{
public:
    QtFramework(ApplicationInfo info, QApplication& application)
        : info_{ std::move(info) }
        , application_{ application }
    {
    }

    // Must be called before the first create_window. The module copies command_names when it
    // loads, while its command and exit callbacks read hooks_ at each call.
    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    Hooks const& hooks() const { return hooks_; }

    void post(std::function<void()> job) override
    {
        // A queued call on the application object runs the job in the main thread's event loop,
        // after events queued before it, whichever thread posts it.
        QMetaObject::invokeMethod(&application_, std::move(job), Qt::QueuedConnection);
    }

    void exit(int code) override
    {
        // Posted even when called on the main thread, so the exit request is decided later on the
        // loop, where on_exit_request may still veto it.
        post([this, code] { request_exit(ExitRequest{ code }); });
    }

    [[nodiscard]] bool on_main_thread() const override
    {
        return QThread::currentThread() == application_.thread();
    }

    [[nodiscard]] bool window_exists(std::string_view label) const override
    {
        return windows_ && windows_->exists(label);
    }

    Status create_window(WindowSpec const& spec, WindowEventHandler on_event) override
    {
        // The module is loaded on the first call only; a load failure is returned and leaves
        // windows_ null, so a later call tries again.
        if (auto loaded = load_windows(); !loaded)
        {
            return loaded;
        }
        return windows_->create(spec, std::move(on_event));
    }

    Status show_window(std::string_view label) override
    {
        return windows_ ? windows_->show(label) : no_window(label);
    }

    Status unminimize_window(std::string_view label) override
    {
        return windows_ ? windows_->unminimize(label) : no_window(label);
    }

    Status focus_window(std::string_view label) override
    {
        return windows_ ? windows_->focus(label) : no_window(label);
    }

    Status emit_to_all(std::string_view event, Json payload) override
    {
        // The event and payload are moved into the job so the caller's thread may return at once.
        // The call always reports success; with no window module loaded at run time the event is
        // dropped.
        post([this, event = std::string{ event }, payload = std::move(payload)] {
            if (windows_)
            {
                windows_->emit_to_all(event, payload);
            }
        });
        return {};
    }

    Status create_tray(TraySpec spec) override
    {
        if (tray_)
        {
            // Only one tray icon per framework; the text names the id of the second, refused spec.
            return std::unexpected{ "the tray icon " + spec.id + " already exists" };
        }
        tray_ = std::make_unique<qt::Tray>(std::move(spec));
        if (!tray_->host_present())
        {
            // A missing tray host is only logged; the call still succeeds, as the interface
            // promises.
            log::warn(TARGET, "no system tray is available; the program keeps running without its icon until a tray host starts");
        }
        return {};
    }

    Status set_tray_icon(RgbaImage const& icon) override
    {
        if (!tray_)
        {
            // Each tray setter fails this way before create_tray has succeeded.
            return std::unexpected{ std::string{ "no tray icon" } };
        }
        tray_->set_icon(icon);
        return {};
    }

    Status set_tray_tooltip(std::string_view tooltip) override
    {
        if (!tray_)
        {
            return std::unexpected{ std::string{ "no tray icon" } };
        }
        tray_->set_tooltip(tooltip);
        return {};
    }

    Status set_menu_item_text(std::string_view item_id, std::string_view text) override
    {
        if (!tray_)
        {
            return std::unexpected{ std::string{ "no tray icon" } };
        }
        // The tray's own result is passed on, unlike the icon and tooltip setters, which cannot
        // fail once a tray exists.
        return tray_->set_item_text(item_id, text);
    }

    void message_box(std::string title, std::string text, MessageKind kind) override
    {
        // Built on the main thread through post, so any thread may call this, and it returns
        // before the box is shown.
        post([title = std::move(title), text = std::move(text), kind] {
            auto* box = new QMessageBox{ kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Information,
                                         QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok };
            // The text may come from outside (an update server's error): shown as it is, never as markup.
            box->setTextFormat(Qt::PlainText);
            // Nothing keeps the pointer, so the box deletes itself when closed. Together with
            // setModal(false) and show(), the caller never waits on the user.
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setModal(false);
            box->show();
        });
    }

    Status open_folder(std::filesystem::path const& folder) override
    {
        auto ec = std::error_code{};
        // The error_code form does not throw. A path that does not exist sets no error here but
        // gives a status of not_found, which the next check turns into the ENOENT text.
        auto const status = std::filesystem::status(folder, ec);
        if (ec)
        {
            return std::unexpected{ ec.message() };
        }
        if (!std::filesystem::exists(status))
        {
            return std::unexpected{ std::make_error_code(std::errc::no_such_file_or_directory).message() };
        }
        // Only a folder is handed to the opener: a file there (a launcher, a script) would be run.
        if (!std::filesystem::is_directory(status))
        {
            // For a file, the not-a-directory text is followed by the path, for example "Not a
            // directory: /home/a/notes.txt".
            return std::unexpected{ std::make_error_code(std::errc::not_a_directory).message() + ": " + folder.string() };
        }
        // Started here rather than through Qt's URL opener, whose child inherits every descriptor
        // of the process without close-on-exec: the file manager would keep the server's port.
        // The URL form keeps a folder whose name begins with "-" from being read as an option.
        auto const opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        // The opener is searched on PATH; without it there is no other fallback.
        if (opener.isEmpty())
        {
            return std::unexpected{ "no file manager could open " + folder.string() + ": xdg-open not found" };
        }
        auto const url = QUrl::fromLocalFile(QString::fromStdString(folder.string())).toEncoded().toStdString();
        if (auto started = tessaron::platform::start_detached({ opener.toStdString(), url },
                                                              tessaron::platform::ChildStreams::Inherited);
            !started)
        {
            return std::unexpected{ "no file manager could open " + folder.string() + ": " + started.error() };
        }
        return {};
    }

    Status enable_autostart() override
    {
        // The per-user configuration folder plus "autostart". It is nullopt when no such folder
        // can be found, and then nothing is written.
        auto const folder = qt::autostart_folder();
        if (!folder)
        {
            return std::unexpected{ std::string{ "neither XDG_CONFIG_HOME nor HOME names an absolute folder" } };
        }
        // The entry is named after the identifier and starts this very executable, found from the
        // running process, with "--autostart".
        return qt::write_autostart_entry(*folder, info_.identifier, info_.name,
                                         QCoreApplication::applicationFilePath().toStdString());
    }

    // An exit request: raised by exit(code), or without a code after the last window has closed.
    void request_exit(ExitRequest const& request)
    {
        // A handler returning true keeps the loop running; with no handler every request ends it.
        if (hooks_.on_exit_request && hooks_.on_exit_request(request))
        {
            return;
        }
        // A request without a code, raised when the last window closes, ends the loop with 0.
        QCoreApplication::exit(request.code.value_or(0));
    }

    // The framework's own clean-up at the end of the loop: the windows go first (the web engine
    // wants its pages gone before it shuts down), then the tray icon leaves the tray host.
    void shut_down()
    {
        // Called once exec has returned and before the process ends. The order (windows, then
        // tray) matters to the web engine.
        if (windows_)
        {
            windows_->close_all();
        }
        if (tray_)
        {
            tray_->hide();
        }
    }

private:
    static Status no_window(std::string_view label)
    {
        return std::unexpected{ "no window labelled " + text_of(label) };
    }

    Status load_windows()
    {
        if (windows_)
        {
            return {};
        }
        // Candidates in order: the program's own folder, then the installed module folder.
        auto candidates = QStringList{ QCoreApplication::applicationDirPath() + "/" + WINDOWS_MODULE };
        if (auto const installed = QString::fromUtf8(TESSARON_MODULE_DIR); !installed.isEmpty())
        {
            candidates.append(installed + "/" + WINDOWS_MODULE);
        }
        auto errors = QStringList{};
        for (auto const& candidate : candidates)
        {
            // Each failed candidate adds one "path: reason" part, so the final error lists why
            // every place failed.
            if (!QFileInfo::exists(candidate))
            {
                errors.append(candidate + ": not found");
                continue;
            }
            // The one loader is reused per candidate; after success it stays a member, holding the
            // loaded module for the framework's lifetime.
            loader_.setFileName(candidate);
            // Null either when the library fails to load or when its plugin is not a
            // WindowsModule; errorString gives the reason.
            auto* module = qobject_cast<qt::WindowsModule*>(loader_.instance());
            if (module == nullptr)
            {
                errors.append(candidate + ": " + loader_.errorString());
                continue;
            }
            windows_ = module->start(qt::WindowHostContext{
                .permissions = info_.permissions,
                .commands = [this](CommandCall call, CommandReply reply) {
                    // Without a command handler every call is unknown, so the page hears that no
                    // such command exists.
                    return hooks_.commands ? hooks_.commands(std::move(call), std::move(reply)) : CommandDisposition::Unknown;
                },
                .command_names = hooks_.command_names,
                .read_json = [](std::string_view text) -> std::expected<Json, std::string> {
                    // The program's own JSON reader; its error text becomes the "cannot be read:
                    // <why>" part the bridge reports.
                    auto parsed = json::parse(text);
                    if (!parsed)
                    {
                        return std::unexpected{ std::move(parsed.error().text) };
                    }
                    return std::move(*parsed);
                },
                .last_window_closed = [this] { request_exit(ExitRequest{}); },
            });
            log::debug(TARGET, "windows module loaded", { log::field("path", candidate.toStdString()) });
            return {};
        }
        return std::unexpected{ "the window module cannot be loaded: " + errors.join("; ").toStdString() };
    }

    // The framework's own copy of the start-up information; its permissions and identifier are
    // read later.
    ApplicationInfo info_;
    // The QApplication on run_application's stack, which lives until the process ends.
    QApplication& application_;
    Hooks hooks_;
    std::unique_ptr<qt::Tray> tray_;
    QPluginLoader loader_;
    std::unique_ptr<qt::WindowHost> windows_;
};

} // namespace

int run_application(int argc, char** argv, ApplicationInfo const& info, std::function<Hooks(Framework& framework)> make_hooks)
{
    qt::route_qt_messages();
    // Qt ends a start that finds no display (or no platform plugin) with a fatal message; that is
    // a failure to build the application, reported as such, and no crash.
    qt::on_fatal_message([&info](std::string const& reason) {
        // This runs only for fatal messages while QApplication is being built. _Exit then skips
        // destructors, so the output streams are flushed by hand.
        if (info.on_build_failure)
        {
            info.on_build_failure(reason);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    });
    // These names are set before the QApplication exists, so it sees them from its construction
    // on.
    QApplication::setApplicationName(QString::fromStdString(info.name));
    QApplication::setApplicationVersion(QString::fromStdString(info.version));
    QApplication::setDesktopFileName(QString::fromStdString(info.identifier));

    auto application = QApplication{ argc, argv };
    // The handler is cleared once construction succeeded; later fatal messages are not reported as
    // build failures.
    qt::on_fatal_message({});
    // Qt itself must not quit on the last window. The module's last_window_closed raises the exit
    // request instead, so on_exit_request can keep the program running in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    auto icon = QIcon{};
    for (auto const size : { 32, 64, 128, 256 })
    {
        icon.addFile(QStringLiteral(":/tessaron/tessaron-%1.png").arg(size));
    }
    QApplication::setWindowIcon(icon);

    // The guard is keyed on the data folder and the identifier; the runtime folder comes from
    // XDG_RUNTIME_DIR.
    auto guard = qt::SingleInstance{ info.data_dir, info.identifier, qt::private_runtime_dir(std::getenv("XDG_RUNTIME_DIR")) };
    auto handover = qt::Handover{ {}, QDir::currentPath().toStdString() };
    for (auto i = 0; i < argc; ++i)
    {
        // Every argument, argv[0] included, goes to the running instance unchanged, along with
        // this process's working folder.
        handover.args.emplace_back(argv[i]);
    }
    switch (guard.acquire(handover))
    {
    case qt::SingleInstance::Outcome::HandedOver:
        log::info(TARGET, "handed over to the running instance");
        // The hand-over ends this start before any framework, window or hook exists.
        return 0;
    case qt::SingleInstance::Outcome::Failed:
        log::error(TARGET, "single-instance guard failed", { log::field("error", guard.failure()) });
        return 1;
    case qt::SingleInstance::Outcome::First:
        break;
    }

    // Never destroyed: the process ends with std::_Exit below.
    auto* framework = new QtFramework{ info, application };
    // make_hooks receives the framework before its hooks are set, so it must not rely on hooks
    // while building them.
    framework->set_hooks(make_hooks(*framework));
    // The hooks are read when a hand-over arrives, not when this is registered.
    guard.on_handover([framework](qt::Handover received) {
        if (framework->hooks().on_second_instance)
        {
            framework->hooks().on_second_instance(std::move(received.args), std::move(received.cwd));
        }
    });
    // Setup is posted so it runs once exec starts dispatching, that is when the loop is ready.
    framework->post([framework] {
        if (!framework->hooks().setup)
        {
            return;
        }
        if (auto const ready = framework->hooks().setup(); !ready)
        {
            log::error(TARGET, "setup failed", { log::field("error", ready.error()) });
            // This exits directly, not through request_exit, so a failed setup cannot be vetoed
            // and ends with 1.
            QCoreApplication::exit(1);
        }
    });

    auto const code = QApplication::exec();
    framework->shut_down();
    std::fflush(stdout);
    std::fflush(stderr);
    // Loop exit code, or 1 after a failed setup. _Exit runs no destructors or at-exit handlers,
    // hence the explicit flushes before it.
    std::_Exit(code);
}

} // namespace tessaron::desktop::framework
