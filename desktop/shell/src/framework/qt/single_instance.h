#pragma once

#include "framework/framework.h"

#include <QLocalServer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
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

// The runtime folder when it may hold the program's socket: an absolute path that names a folder
// (not a link) owned by this user with the mode 0700, as the XDG rules demand; else nothing.
[[nodiscard]] std::optional<std::filesystem::path> private_runtime_dir(char const* xdg_runtime_dir);

// One running instance per user and data folder: a lock file in the data folder decides which
// process is the first, whatever the environment of the start says. That one listens on a local
// socket, in the user's private runtime folder when there is one, else beside the lock, and writes
// the socket's path into the data folder, where later starts read it to hand over their arguments.
// Once it holds the guard, the channel is served on a thread of its own: a later start gets its
// answer at once, also while the main thread is busy (building a window under load), and its
// handover reaches the main thread afterwards.
// The lock is the system's lock on the open file, which ends with its process: a lock file left
// behind is taken over at once, and taking it writes nothing, so a full disk does not stop a start.
// The lock and address files are never opened through a link nor waited on (a pipe planted at their
// names); whatever is there that is not a small regular file is replaced, with a WARN. Where the
// data folder takes no lock file (read-only) or no address (full), the same files in a private folder
// of this user in the temporary folder serve, with a WARN.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    SingleInstance(std::filesystem::path data_dir, std::string identifier, std::optional<std::filesystem::path> runtime_dir);
    ~SingleInstance() override;

    enum class Outcome
    {
        First,      // this process holds the guard and listens
        HandedOver, // another instance runs and has taken this start's arguments
        Failed,     // neither: the guard cannot be made, or the running instance did not answer
    };

    // Takes the guard, or hands `handover` to the instance that holds it, waiting at most
    // HANDOVER_WAIT_MS for its answer (also for a first instance that has taken the lock but does
    // not listen yet).
    Outcome acquire(Handover const& handover);
    [[nodiscard]] std::string const& failure() const { return failure_; }
    [[nodiscard]] QString const& socket_path() const { return socket_path_; }

    // Called on the main thread for every handover received after acquire() gave First (and for
    // those received before, when it is set).
    void on_handover(std::function<void(Handover)> handler);

    static constexpr int HANDOVER_WAIT_MS = 5000;
    // A connection must deliver its handover within this time, and at most this many wait at once
    // (the oldest goes for a new one).
    static constexpr int CONNECTION_TIME_MS = 2000;
    static constexpr int MAX_CONNECTIONS = 8;

private:
    void serve_on_own_thread();
    void deliver(Handover handover);
    enum class LockState
    {
        Held,
        Busy,     // another process holds it
        Unusable, // the file cannot be made or locked there
    };

    Status listen();
    Status announce();
    void keep_reachable();
    void accept_connections();
    [[nodiscard]] LockState take_lock(std::filesystem::path const& path, std::string& error);
    [[nodiscard]] LockState take_any_lock();
    // The addresses where an instance of this data folder may listen: the data folder's, then the
    // temporary folder's; broken address files are left out, each with one WARN.
    [[nodiscard]] std::vector<QString> running_sockets();
    [[nodiscard]] std::optional<std::string> read_state(std::filesystem::path const& path, std::size_t max_bytes);
    [[nodiscard]] std::optional<std::filesystem::path> temporary_folder() const;
    // A file name of this data folder's instance in a folder that several data folders share.
    [[nodiscard]] std::string shared_name(std::string_view suffix) const;

    std::filesystem::path data_dir_;
    std::string identifier_;
    std::optional<std::filesystem::path> runtime_dir_;
    std::filesystem::path lock_path_;
    std::filesystem::path address_path_;
    std::filesystem::path announced_at_; // where the address was last written
    QString socket_path_;
    ino_t socket_inode_ = 0;
    int lock_fd_ = -1; // held, never closed, for the life of the process
    bool address_failing_ = false;
    std::vector<std::filesystem::path> warned_; // broken files already reported once
    std::unique_ptr<QLocalServer> server_;
    QTimer check_;
    std::vector<QObject*> connections_; // oldest first
    std::function<void(Handover)> handler_; // the main thread's, as are early_ and receiver_
    std::vector<Handover> early_;           // received before a handler was set
    QObject receiver_;                      // on the main thread: what the channel's thread posts to
    QThread* home_ = nullptr;               // the main thread
    std::unique_ptr<QThread> thread_;       // the channel's, from acquire() on
    std::string failure_;
};

// The handover as one line of compact JSON, and back; nothing when the text is not a handover
// (including JSON nested deeper than the core reader allows).
[[nodiscard]] std::string encode_handover(Handover const& handover);
[[nodiscard]] std::optional<Handover> decode_handover(std::string_view line);

} // namespace tessaron::desktop::framework::qt
