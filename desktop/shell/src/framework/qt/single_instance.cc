#include "framework/qt/single_instance.h"

#include "json.h"
#include "logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QSaveFile>
#include <QThread>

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

std::optional<QString> SingleInstance::running_socket() const
{
    auto file = QFile{ QString::fromStdString(address_path_.string()) };
    if (!file.open(QIODevice::ReadOnly))
    {
        return std::nullopt;
    }
    auto const path = QString::fromUtf8(file.read(4096)).trimmed();
    if (path.isEmpty())
    {
        return std::nullopt;
    }
    return path;
}

SingleInstance::Outcome SingleInstance::acquire(Handover const& handover)
{
    auto ec = std::error_code{};
    std::filesystem::create_directories(data_dir_, ec);
    lock_ = std::make_unique<QLockFile>(QString::fromStdString(lock_path_.string()));
    // The lock is held for the life of the process, and its file is never touched again: only a
    // lock whose process is gone is stale, whatever its age.
    lock_->setStaleLockTime(0);

    auto const message = QByteArray::fromStdString(encode_handover(handover));
    auto const deadline = QDeadlineTimer{ HANDOVER_WAIT_MS };
    auto last_socket = QString{};
    while (true)
    {
        if (lock_->tryLock(0))
        {
            if (auto listening = listen(); !listening)
            {
                failure_ = listening.error();
                return Outcome::Failed;
            }
            serve_on_own_thread();
            return Outcome::First;
        }
        if (lock_->error() == QLockFile::PermissionError || lock_->error() == QLockFile::UnknownError)
        {
            failure_ = "the single-instance lock " + lock_path_.string() + " cannot be created";
            return Outcome::Failed;
        }

        // Another process holds the lock. It writes where it listens as soon as it does; starting
        // in the same instant as the first, this one may come before that and tries again.
        if (auto const socket_path = running_socket())
        {
            last_socket = *socket_path;
            auto socket = QLocalSocket{};
            socket.connectToServer(*socket_path);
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
            auto pid = qint64{ 0 };
            auto host = QString{};
            auto app = QString{};
            auto const known = lock_->getLockInfo(&pid, &host, &app);
            failure_ = "another instance is running" + (known ? " (process " + std::to_string(pid) + ")" : std::string{})
                + " but did not take over this start within " + std::to_string(HANDOVER_WAIT_MS / 1000) + " s"
                + (last_socket.isEmpty() ? std::string{ "; it has not said where it listens" }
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
    auto const name = identifier_ + "-" + folder_tag(data_dir_) + ".socket";
    auto candidates = std::vector<std::filesystem::path>{};
    if (runtime_dir_)
    {
        candidates.push_back(*runtime_dir_ / name);
    }
    candidates.push_back(data_dir_ / (identifier_ + ".socket"));
    auto const temporary = std::filesystem::temp_directory_path() / (identifier_ + "-" + std::to_string(::geteuid()));
    if (::mkdir(temporary.c_str(), 0700) == 0 || private_folder(temporary))
    {
        if (private_folder(temporary))
        {
            candidates.push_back(temporary / name);
        }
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
        auto save = QSaveFile{ QString::fromStdString(address_path_.string()) };
        if (!save.open(QIODevice::WriteOnly) || save.write(path.toUtf8() + "\n") < 0 || !save.commit())
        {
            server->close();
            return std::unexpected{ "cannot write " + address_path_.string() + ": " + save.errorString().toStdString() };
        }
        server_ = std::move(server);
        socket_path_ = path;
        socket_inode_ = inode_of(path);
        connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
        return {};
    }
    return std::unexpected{ "cannot listen for later starts: " + errors };
}

// The socket file may be removed or replaced while the program runs (a clean-up of the runtime
// folder, another program); later starts must still reach this one, so the channel is made again.
void SingleInstance::keep_reachable()
{
    auto const in_place = server_ && server_->isListening() && socket_inode_ != 0 && inode_of(socket_path_) == socket_inode_;
    auto const announced = running_socket();
    if (in_place && announced == socket_path_)
    {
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
