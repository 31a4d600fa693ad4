#include "framework/qt/single_instance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <system_error>

namespace tessaron::desktop::framework::qt
{
namespace
{

constexpr auto HANDOVER_WAIT_MS = 5000;
constexpr auto RETRY_PAUSE_MS = 25;
constexpr auto MAX_HANDOVER_BYTES = 1 << 20;

} // namespace

std::string encode_handover(Handover const& handover)
{
    auto const message = Json{ { "args", handover.args }, { "cwd", handover.cwd.string() } };
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<Handover> decode_handover(std::string_view line)
{
    auto const message = Json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("args") || !message.contains("cwd")
        || !message["args"].is_array() || !message["cwd"].is_string())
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

SingleInstance::SingleInstance(std::filesystem::path const& folder, std::string const& identifier)
    : lock_path_{ folder / (identifier + ".lock") }
    , socket_path_{ QString::fromStdString((folder / (identifier + ".socket")).string()) }
{
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Outcome SingleInstance::acquire(Handover const& handover)
{
    auto ec = std::error_code{};
    std::filesystem::create_directories(lock_path_.parent_path(), ec);
    lock_ = std::make_unique<QLockFile>(QString::fromStdString(lock_path_.string()));
    // The lock is held for the life of the process; only a lock whose process is gone is stale.
    lock_->setStaleLockTime(0);

    auto const message = QByteArray::fromStdString(encode_handover(handover));
    auto const deadline = QDeadlineTimer{ HANDOVER_WAIT_MS };
    while (true)
    {
        if (lock_->tryLock(0))
        {
            // A socket file left by a crashed instance would make listen() fail.
            QLocalServer::removeServer(socket_path_);
            server_ = std::make_unique<QLocalServer>();
            server_->setSocketOptions(QLocalServer::UserAccessOption);
            if (!server_->listen(socket_path_))
            {
                failure_ = "cannot listen on " + socket_path_.toStdString() + ": " + server_->errorString().toStdString();
                return Outcome::Failed;
            }
            connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
            return Outcome::First;
        }
        if (lock_->error() == QLockFile::PermissionError || lock_->error() == QLockFile::UnknownError)
        {
            failure_ = "cannot create the lock file " + lock_path_.string();
            return Outcome::Failed;
        }

        // Another process holds the lock; it listens as soon as it has taken it. Starting in the
        // same instant as the first, this one may come before that and tries again.
        auto socket = QLocalSocket{};
        socket.connectToServer(socket_path_);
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
        if (deadline.hasExpired())
        {
            failure_ = "the running instance did not answer on " + socket_path_.toStdString();
            return Outcome::Failed;
        }
        QThread::msleep(RETRY_PAUSE_MS);
    }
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
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine())
            {
                if (socket->bytesAvailable() > MAX_HANDOVER_BYTES)
                {
                    socket->abort();
                }
                return;
            }
            auto const line = socket->readLine();
            auto handover = decode_handover(std::string_view{ line.constData(), static_cast<std::size_t>(line.size()) });
            if (!handover)
            {
                socket->abort();
                return;
            }
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (handler_)
            {
                handler_(std::move(*handover));
            }
            else
            {
                early_.push_back(std::move(*handover));
            }
        });
    }
}

} // namespace tessaron::desktop::framework::qt
