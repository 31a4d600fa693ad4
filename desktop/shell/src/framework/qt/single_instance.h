#pragma once

#include "framework/framework.h"

#include <QLocalServer>
#include <QLockFile>
#include <QObject>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessaron::desktop::framework::qt
{

// The message a second start hands the running instance.
struct Handover
{
    std::vector<std::string> args;
    std::filesystem::path cwd;
};

// One running instance per user and application identifier: a lock file decides which process is
// the first, and that one listens on a local socket beside it for the later starts' handovers.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // Where the guard lives: $XDG_RUNTIME_DIR when set, else the data folder.
    SingleInstance(std::filesystem::path const& folder, std::string const& identifier);
    ~SingleInstance() override;

    enum class Outcome
    {
        First,     // this process holds the guard and listens
        HandedOver, // another instance runs and has taken this start's arguments
        Failed,    // neither: the guard's folder is unusable, or the running instance did not answer
    };

    // Takes the guard, or hands `handover` to the instance that holds it. Waits at most a few
    // seconds for a first instance that has taken the lock but does not listen yet.
    Outcome acquire(Handover const& handover);
    [[nodiscard]] std::string const& failure() const { return failure_; }

    // Called on the main thread for every handover received after acquire() gave First.
    void on_handover(std::function<void(Handover)> handler);

private:
    void accept_connections();

    std::filesystem::path lock_path_;
    QString socket_path_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(Handover)> handler_;
    std::vector<Handover> early_; // received before a handler was set
    std::string failure_;
};

// The handover as one line of compact JSON, and back; nothing when the text is not a handover.
[[nodiscard]] std::string encode_handover(Handover const& handover);
[[nodiscard]] std::optional<Handover> decode_handover(std::string_view line);

} // namespace tessaron::desktop::framework::qt
