#include "framework/qt/single_instance.h"

#include "files.h"
#include "json.h"
#include "logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace tessaron::desktop::framework::qt
{
namespace
{

constexpr auto TARGET = "tessaron_desktop_lib::framework";
constexpr auto RETRY_PAUSE_MS = 25;
constexpr auto CHECK_INTERVAL_MS = 1000;
constexpr auto MAX_HANDOVER_BYTES = 1 << 20;
// An address file holds one socket path and a line break; a lock file a process id.
constexpr std::size_t MAX_ADDRESS_BYTES = 4096;
constexpr std::size_t MAX_LOCK_BYTES = 64;
// A local socket's path holds at most 107 bytes.
constexpr std::size_t MAX_SOCKET_PATH = 107;

// Names the data folder in the socket's name, so that two data folders of one user each have
// their own instance in the shared runtime folder.
std::string folder_tag(std::filesystem::path const& folder)
{
    auto hash = std::uint64_t{ 14695981039346656037ULL };
    for (auto const c : folder.string())
    {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    auto text = std::string(16, '0');
    for (auto i = 15; i >= 0; --i, hash >>= 4)
    {
        text[static_cast<std::size_t>(i)] = "0123456789abcdef"[hash & 0xf];
    }
    return text;
}

// Whether `folder` is a folder (not a link) of this user that nobody else may enter.
bool private_folder(std::filesystem::path const& folder)
{
    struct ::stat info = {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
        && (info.st_mode & 07777) == 0700;
}

ino_t inode_of(QString const& path)
{
    struct ::stat info = {};
    auto const bytes = path.toLocal8Bit();
    return ::lstat(bytes.constData(), &info) == 0 && S_ISSOCK(info.st_mode) ? info.st_ino : 0;
}

} // namespace

std::optional<std::filesystem::path> private_runtime_dir(char const* xdg_runtime_dir)
{
    if (xdg_runtime_dir == nullptr || *xdg_runtime_dir == '\0')
    {
        return std::nullopt;
    }
    auto const folder = std::filesystem::path{ xdg_runtime_dir };
    if (!folder.is_absolute() || !private_folder(folder))
    {
        return std::nullopt;
    }
    return folder;
}

std::string encode_handover(Handover const& handover)
{
    auto const message = Json{ { "args", handover.args }, { "cwd", handover.cwd.string() } };
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<Handover> decode_handover(std::string_view line)
{
    // The core's reader: bounded nesting, one value, nothing but white space after it.
    auto parsed = tessaron::json::parse(line);
    if (!parsed)
    {
        return std::nullopt;
    }
    auto const& message = *parsed;
    if (!message.is_object() || !message.contains("args") || !message.contains("cwd") || !message["args"].is_array()
        || !message["cwd"].is_string())
    {
        return std::nullopt;
    }
    auto handover = Handover{ {}, message["cwd"].get<std::string>() };
    for (auto const& arg : message["args"])
    {
        if (!arg.is_string())
        {
            return std::nullopt;
        }
        handover.args.push_back(arg.get<std::string>());
    }
    return handover;
}

SingleInstance::SingleInstance(std::filesystem::path data_dir, std::string identifier,
                               std::optional<std::filesystem::path> runtime_dir)
    : data_dir_{ std::move(data_dir) }
    , identifier_{ std::move(identifier) }
    , runtime_dir_{ std::move(runtime_dir) }
    , lock_path_{ data_dir_ / (identifier_ + ".lock") }
    , address_path_{ data_dir_ / (identifier_ + ".address") }
{
    check_.setInterval(CHECK_INTERVAL_MS);
    connect(&check_, &QTimer::timeout, this, &SingleInstance::keep_reachable);
    home_ = QThread::currentThread();
}

SingleInstance::~SingleInstance()
{
    if (!thread_)
    {
        return;
    }
    // The channel's objects end on their own thread, and the rest comes home for the destructor.
    QMetaObject::invokeMethod(
        this,
        [this]
        {
            check_.stop();
            server_.reset();
            check_.moveToThread(home_);
            moveToThread(home_);
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

void SingleInstance::serve_on_own_thread()
{
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("single-instance"));
    server_->moveToThread(thread_.get());
    check_.moveToThread(thread_.get());
    moveToThread(thread_.get());
    thread_->start();
    QMetaObject::invokeMethod(
        &check_, [this] { check_.start(); }, Qt::QueuedConnection);
}

void SingleInstance::deliver(Handover handover)
{
    if (handler_)
    {
        handler_(std::move(handover));
    }
    else
    {
        early_.push_back(std::move(handover));
    }
}

std::string SingleInstance::shared_name(std::string_view suffix) const
{
    return identifier_ + "-" + folder_tag(data_dir_) + std::string{ suffix };
}

std::optional<std::filesystem::path> SingleInstance::temporary_folder() const
{
    auto ec = std::error_code{};
    auto const base = std::filesystem::temp_directory_path(ec);
    if (ec)
    {
        return std::nullopt;
    }
    auto const folder = base / (identifier_ + "-" + std::to_string(::geteuid()));
    (void)::mkdir(folder.c_str(), 0700);
    if (!private_folder(folder))
    {
        return std::nullopt;
    }
    return folder;
}

std::optional<std::string> SingleInstance::read_state(std::filesystem::path const& path, std::size_t max_bytes)
{
    auto read = read_small_file(path, max_bytes);
    if (read)
    {
        std::erase(warned_, path);
        return std::move(*read);
    }
    if (std::ranges::find(warned_, path) == warned_.end())
    {
        warned_.push_back(path);
        log::warn(TARGET, "single-instance file ignored",
                  { log::field("path", path.string()), log::field("error", read.error().text) });
    }
    return std::nullopt;
}

std::vector<QString> SingleInstance::running_sockets()
{
    auto files = std::vector<std::filesystem::path>{ address_path_ };
    if (auto const temporary = temporary_folder())
    {
        files.push_back(*temporary / shared_name(".address"));
    }
    auto sockets = std::vector<QString>{};
    for (auto const& file : files)
    {
        if (auto const text = read_state(file, MAX_ADDRESS_BYTES))
        {
            auto const path = QString::fromUtf8(QByteArray::fromStdString(*text)).trimmed();
            if (!path.isEmpty() && std::ranges::find(sockets, path) == sockets.end())
            {
                sockets.push_back(path);
            }
        }
    }
    return sockets;
}

SingleInstance::LockState SingleInstance::take_lock(std::filesystem::path const& path, std::string& error)
{
    // A few rounds: what is planted at the name goes, and another start may replace it meanwhile.
    for (auto round = 0; round < 4; ++round)
    {
        auto const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        struct ::stat info = {};
        auto const err = errno;
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        {
            struct ::stat planted = {};
            auto const is_planted = fd >= 0 ? true
                                            : ::lstat(path.c_str(), &planted) == 0 && !S_ISREG(planted.st_mode) &&
                                                  !S_ISDIR(planted.st_mode);
            if (fd >= 0)
            {
                ::close(fd);
            }
            if (!is_planted)
            {
                error = path.string() + ": " + std::error_code{ err, std::generic_category() }.message();
                return LockState::Unusable;
            }
            log::warn(TARGET, "single-instance lock replaced",
                      { log::field("path", path.string()), log::field("error", "not a regular file") });
            ::unlink(path.c_str());
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            auto const lock_err = errno;
            ::close(fd);
            if (lock_err == EWOULDBLOCK)
            {
                return LockState::Busy;
            }
            error = path.string() + ": " + std::error_code{ lock_err, std::generic_category() }.message();
            return LockState::Unusable;
        }
        // Locked, but the name may name another file by now (one that replaced a planted thing):
        // only the file that the name names holds the guard.
        struct ::stat now = {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_ino != info.st_ino || now.st_dev != info.st_dev)
        {
            ::close(fd);
            continue;
        }
        // For the message of a start that cannot hand over; a full disk leaves the file empty.
        auto const pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0)
        {
            (void)!::pwrite(fd, pid.data(), pid.size(), 0);
        }
        lock_fd_ = fd;
        return LockState::Held;
    }
    error = path.string() + ": replaced again and again while it was being taken";
    return LockState::Unusable;
}

SingleInstance::LockState SingleInstance::take_any_lock()
{
    auto error = std::string{};
    auto const state = take_lock(lock_path_, error);
    if (state != LockState::Unusable)
    {
        return state;
    }
    auto const temporary = temporary_folder();
    auto fallback_error = std::string{};
    if (temporary)
    {
        auto const fallback = *temporary / shared_name(".lock");
        if (auto const taken = take_lock(fallback, fallback_error); taken != LockState::Unusable)
        {
            if (taken == LockState::Held)
            {
                log::warn(TARGET, "single-instance lock made in the temporary folder",
                          { log::field("path", fallback.string()), log::field("error", error) });
            }
            return taken;
        }
    }
    failure_ = "the single-instance lock cannot be made: " + error +
               (fallback_error.empty() ? std::string{} : "; " + fallback_error);
    return LockState::Unusable;
}

SingleInstance::Outcome SingleInstance::acquire(Handover const& handover)
{
    auto ec = std::error_code{};
    std::filesystem::create_directories(data_dir_, ec);

    auto const message = QByteArray::fromStdString(encode_handover(handover));
    auto const deadline = QDeadlineTimer{ HANDOVER_WAIT_MS };
    auto last_socket = QString{};
    while (true)
    {
        auto const lock = take_any_lock();
        if (lock == LockState::Held)
        {
            if (auto listening = listen(); !listening)
            {
                failure_ = listening.error();
                return Outcome::Failed;
            }
            serve_on_own_thread();
            return Outcome::First;
        }
        if (lock == LockState::Unusable)
        {
            return Outcome::Failed;
        }

        // Another process holds the lock. It writes where it listens as soon as it does; starting
        // in the same instant as the first, this one may come before that and tries again.
        for (auto const& socket_path : running_sockets())
        {
            last_socket = socket_path;
            auto socket = QLocalSocket{};
            socket.connectToServer(socket_path);
            if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
            {
                socket.write(message);
                socket.flush();
                while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState
                       && socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
                {
                }
                if (socket.canReadLine() && socket.readLine().trimmed() == "ok")
                {
                    return Outcome::HandedOver;
                }
            }
        }
        if (deadline.hasExpired())
        {
            auto pid = std::string{};
            if (auto const owner = read_state(lock_path_, MAX_LOCK_BYTES))
            {
                pid = owner->substr(0, owner->find_first_not_of("0123456789"));
            }
            failure_ = "another instance is running" + (!pid.empty() ? " (process " + pid + ")" : std::string{}) +
                       " but did not take over this start within " + std::to_string(HANDOVER_WAIT_MS / 1000) + " s" +
                       (last_socket.isEmpty() ? std::string{ "; it has not said where it listens" }
                                              : " on " + last_socket.toStdString());
            return Outcome::Failed;
        }
        QThread::msleep(RETRY_PAUSE_MS);
    }
}

// Listens in the private runtime folder, else in the data folder, else in a private folder of this
// user in the temporary folder, whichever works first, and says where in the data folder.
Status SingleInstance::listen()
{
    auto const name = shared_name(".socket");
    auto candidates = std::vector<std::filesystem::path>{};
    if (runtime_dir_)
    {
        candidates.push_back(*runtime_dir_ / name);
    }
    candidates.push_back(data_dir_ / (identifier_ + ".socket"));
    if (auto const temporary = temporary_folder())
    {
        candidates.push_back(*temporary / name);
    }
    auto errors = std::string{};
    for (auto const& candidate : candidates)
    {
        if (candidate.string().size() > MAX_SOCKET_PATH)
        {
            errors += (errors.empty() ? "" : "; ") + candidate.string() + ": the path is too long for a socket";
            continue;
        }
        auto const path = QString::fromStdString(candidate.string());
        // A socket file left by an instance that ended without removing it would make listen() fail.
        QLocalServer::removeServer(path);
        auto server = std::make_unique<QLocalServer>();
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server->listen(path))
        {
            errors += (errors.empty() ? "" : "; ") + candidate.string() + ": " + server->errorString().toStdString();
            continue;
        }
        server_ = std::move(server);
        socket_path_ = path;
        socket_inode_ = inode_of(path);
        connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
        if (auto announced = announce(); !announced)
        {
            server_->close();
            server_.reset();
            return announced;
        }
        return {};
    }
    return std::unexpected{ "cannot listen for later starts: " + errors };
}

// Written as the state files are: a link or pipe at the name is replaced, never written through.
// A data folder that takes no new address (a full disk) may still hold this one; otherwise the
// temporary folder's address file says it, and the data folder's stale one goes.
Status SingleInstance::announce()
{
    auto const text = socket_path_.toStdString() + "\n";
    auto written = write_atomic(address_path_, text);
    auto const fallback = temporary_folder().transform(
        [this](auto const& folder) { return folder / shared_name(".address"); });
    if (written)
    {
        std::erase(warned_, address_path_); // what comes there next is reported again
        if (fallback && announced_at_ == *fallback)
        {
            ::unlink(fallback->c_str());
            log::info(TARGET, "single-instance address written to the data folder again",
                      { log::field("path", address_path_.string()) });
        }
        announced_at_ = address_path_;
        return {};
    }
    if (auto const present = read_small_file(address_path_, MAX_ADDRESS_BYTES); present && *present == text)
    {
        announced_at_ = address_path_;
        return {};
    }
    ::unlink(address_path_.c_str());
    auto const failure = "cannot write " + address_path_.string() + ": " + written.error().text;
    if (!fallback)
    {
        return std::unexpected{ failure };
    }
    auto const present = read_small_file(*fallback, MAX_ADDRESS_BYTES);
    if (!present || *present != text)
    {
        if (auto saved = write_atomic(*fallback, text); !saved)
        {
            return std::unexpected{ failure + "; " + fallback->string() + ": " + saved.error().text };
        }
    }
    if (announced_at_ != *fallback)
    {
        log::warn(TARGET, "single-instance address written to the temporary folder",
                  { log::field("path", fallback->string()), log::field("error", written.error().text) });
    }
    announced_at_ = *fallback;
    return {};
}

// The socket file may be removed or replaced while the program runs (a clean-up of the runtime
// folder, another program); later starts must still reach this one, so the channel is made again.
void SingleInstance::keep_reachable()
{
    auto const in_place = server_ && server_->isListening() && socket_inode_ != 0 && inode_of(socket_path_) == socket_inode_;
    if (in_place)
    {
        auto const announced = read_state(announced_at_, MAX_ADDRESS_BYTES);
        if (announced && QString::fromUtf8(QByteArray::fromStdString(*announced)).trimmed() == socket_path_ &&
            announced_at_ == address_path_)
        {
            return;
        }
        // Only the address is gone or wrong (or waits in the temporary folder for room in the
        // data folder): written again, the socket stays.
        auto const was = announced_at_;
        auto announced_again = announce();
        if (!announced_again && !address_failing_)
        {
            log::warn(TARGET, "single-instance address cannot be written",
                      { log::field("error", announced_again.error()) });
        }
        else if (announced_again && announced_at_ == was && announced_at_ == address_path_)
        {
            log::info(TARGET, "single-instance address written again", { log::field("path", address_path_.string()) });
        }
        address_failing_ = !announced_again;
        return;
    }
    if (server_)
    {
        server_->close();
        server_.reset();
    }
    if (auto listening = listen(); !listening)
    {
        log::warn(TARGET, "single-instance channel cannot be made again", { log::field("error", listening.error()) });
        return;
    }
    log::info(TARGET, "single-instance channel made again", { log::field("path", socket_path_.toStdString()) });
}

void SingleInstance::on_handover(std::function<void(Handover)> handler)
{
    handler_ = std::move(handler);
    for (auto& early : std::exchange(early_, {}))
    {
        handler_(std::move(early));
    }
}

void SingleInstance::accept_connections()
{
    while (auto* socket = server_->nextPendingConnection())
    {
        // Bounded in number and time: a connection that sends nothing holds nothing for long.
        connections_.push_back(socket);
        if (connections_.size() > static_cast<std::size_t>(MAX_CONNECTIONS))
        {
            auto* oldest = static_cast<QLocalSocket*>(connections_.front());
            connections_.erase(connections_.begin());
            oldest->abort();
            oldest->deleteLater();
        }
        connect(socket, &QObject::destroyed, this, [this, socket] { std::erase(connections_, socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(CONNECTION_TIME_MS, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
            {
                if (socket->bytesAvailable() > MAX_HANDOVER_BYTES)
                {
                    socket->abort();
                    socket->deleteLater();
                }
                return;
            }
            auto const line = socket->readLine(MAX_HANDOVER_BYTES + 1);
            auto handover = decode_handover(std::string_view{ line.constData(), static_cast<std::size_t>(line.size()) });
            if (!handover)
            {
                socket->abort();
                socket->deleteLater();
                return;
            }
            // Answered here, on the channel's thread; what the handover asks for waits for the main thread.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            QMetaObject::invokeMethod(
                &receiver_, [this, received = std::move(*handover)]() mutable { deliver(std::move(received)); },
                Qt::QueuedConnection);
        });
    }
}

} // namespace tessaron::desktop::framework::qt
