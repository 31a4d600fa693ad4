/*
 * Starts the process from the data folder through logging to the framework's main loop. It ends
 * with _Exit, so no static destructor or atexit handler runs while background threads still work.
 */
#include "startup.h"

#include "config.h"
#include "log_setup.h"
#include "logging.h"
#include "server/tls.h"
#include "unicode.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tessaron::desktop
{

void run(int argc, char** argv)
{
    auto const data_dir = data_dir_path();
    auto ec = std::error_code{};
    // Errors land in ec and are not acted on; a folder that cannot be made surfaces as the log
    // file's open failure below.
    std::filesystem::create_directories(data_dir, ec);
    auto const logs = log_folder(data_dir);
    std::filesystem::create_directories(logs, ec);
    remove_old_logs(logs, std::filesystem::file_time_type::clock::now());
    if (auto logging = setup_logging(logs); !logging)
    {
        std::fprintf(stderr, "could not open the log file in %s: %s\n", logs.c_str(), logging.error().text.c_str());
        // No log exists yet, so the message goes to stderr; _Exit(1) runs no destructors.
        std::_Exit(1);
    }
    migrate_legacy_data_dir(data_dir);
    log::info(LOG_TARGET, "Tessaron desktop starting",
              { log::field("version", APP_VERSION), log::field("data_dir", unicode::to_valid_utf8(data_dir.string())) });
    (void)server::install_crypto_provider();

    auto const info = framework::ApplicationInfo{
        .name = std::string{ APP_NAME },
        .version = std::string{ APP_VERSION },
        .identifier = std::string{ APP_IDENTIFIER },
        .data_dir = data_dir,
        .permissions = page_permissions(),
        .on_build_failure =
            [](std::string const& reason) {
                log::error(LOG_TARGET, "error while building Tessaron", { log::field("error", reason) });
                std::fprintf(stderr, "error while building Tessaron: %s\n", reason.c_str());
            },
    };
    // The lambda runs inside run_application; the objects it allocates are passed by reference
    // into the hooks and outlive the main loop.
    auto const code = framework::run_application(argc, argv, info, [&](framework::Framework& framework) {
        // Never destroyed: the process ends without releasing the shell's state.
        auto* app = new App{ data_dir };
        auto* runtime = new server::Runtime{};
        auto* backend_options = new server::BackendOptions{};
        return make_hooks(AppHandle{ *app, framework, *runtime, *backend_options });
    });
    // Flushed by hand because _Exit does not flush stdio buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    // The program runs nothing of its own at exit: the runtime's threads and the log writer
    // still run, and destroying what they use would race them.
    std::_Exit(code);
}

} // namespace tessaron::desktop
