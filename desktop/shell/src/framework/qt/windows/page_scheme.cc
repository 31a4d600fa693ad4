/*
 * Defines the page scheme and serves the module's embedded files through it. register_page_scheme
 * declares the scheme to the engine, page_url builds addresses on it, and the is_* predicates
 * decide which addresses are the scheme's own, which is the index page, and which names an
 * existing file. Paths map to Qt resources under :/pages through resource_path. PageSchemeHandler
 * answers GET requests from those resources with a type taken from mime_type, and fills the two
 * script digests into HTML files.
 */
#include "framework/qt/windows/page_scheme.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace tessaron::desktop::framework::qt
{
namespace
{

Q_LOGGING_CATEGORY(pages_log, "tessaron_desktop_lib.pages")

} // namespace

void register_page_scheme()
{
    auto scheme = QWebEngineUrlScheme{ PAGE_SCHEME };
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A local scheme keeps web content away from the pages; its own pages may load their scripts and
    // style sheets only with LocalAccessAllowed (without it every subresource is denied and the page
    // stays blank). The profile's interceptor still holds every request to the embedded files.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme
                    | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl page_url(QString const& path)
{
    auto url = QUrl{};
    url.setScheme(QString::fromLatin1(PAGE_SCHEME));
    url.setHost(QString::fromLatin1(PAGE_HOST));
    url.setPath(path);
    return url;
}

bool is_page_url(QUrl const& url)
{
    return url.scheme() == QLatin1String(PAGE_SCHEME) && url.host() == QLatin1String(PAGE_HOST) && url.port() == -1
        && url.userInfo().isEmpty();
}

namespace
{

// The embedded file of a page address's path ("/" is index.html); empty when the path cannot name one.
QString resource_path(QString path)
{
    if (path.isEmpty() || path == QLatin1String("/"))
    {
        path = QStringLiteral("/index.html");
    }
    // Any "..", even inside a name such as /a..b, refuses the path outright. cleanPath then only
    // folds repeated slashes and "." segments, so the result stays under :/pages.
    if (path.contains(QLatin1String("..")) || !path.startsWith(QLatin1Char('/')))
    {
        return {};
    }
    return QStringLiteral(":/pages") + QDir::cleanPath(path);
}

} // namespace

bool is_index_url(QUrl const& url)
{
    auto const path = url.path();
    return is_page_url(url) && !url.hasQuery()
        && (path.isEmpty() || path == QLatin1String("/") || path == QLatin1String("/index.html"));
}

bool is_page_file(QUrl const& url)
{
    if (!is_page_url(url))
    {
        return false;
    }
    auto const resource = resource_path(url.path());
    // The path must name a regular file in the resources; a directory path gives false.
    return !resource.isEmpty() && QFileInfo{ resource }.isFile();
}

QByteArray mime_type(QString const& path)
{
    struct Type
    {
        char const* extension;
        char const* mime;
    };
    static constexpr Type types[] = {
        { ".html", "text/html" },       { ".js", "text/javascript" },  { ".css", "text/css" },
        { ".svg", "image/svg+xml" },    { ".png", "image/png" },       { ".json", "application/json" },
        { ".ico", "image/x-icon" },     { ".woff2", "font/woff2" },    { ".txt", "text/plain" },
    };
    // The first suffix match wins, ignoring case, so INDEX.HTML is served as text/html; an unknown
    // extension gets application/octet-stream.
    for (auto const& type : types)
    {
        if (path.endsWith(QLatin1String(type.extension), Qt::CaseInsensitive))
        {
            return type.mime;
        }
    }
    return "application/octet-stream";
}

PageSchemeHandler::PageSchemeHandler(QByteArray script_hash_1, QByteArray script_hash_2, QObject* parent)
    : QWebEngineUrlSchemeHandler{ parent }
    , hash_1_{ std::move(script_hash_1) }
    , hash_2_{ std::move(script_hash_2) }
{
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    auto const url = job->requestUrl();
    // Only GET on the page host is served; HEAD, POST or another host fails as denied rather than
    // as not found.
    if (job->requestMethod() != "GET" || !is_page_url(url))
    {
        qCWarning(pages_log) << "request refused:" << job->requestMethod() << url.toString();
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    auto const resource = resource_path(url.path());
    auto file = QFile{ resource };
    // The isFile check keeps a directory from being opened as content; every failure here answers
    // UrlNotFound.
    if (resource.isEmpty() || !QFileInfo{ resource }.isFile() || !file.open(QIODevice::ReadOnly))
    {
        qCWarning(pages_log) << "no such page file:" << url.path();
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto content = file.readAll();
    auto const mime = mime_type(resource);
    // Placeholders are replaced only in files typed as HTML by their extension; in a script or
    // style sheet they are sent unchanged.
    if (mime == "text/html")
    {
        content.replace("@BRIDGE_HASH_1@", hash_1_);
        content.replace("@BRIDGE_HASH_2@", hash_2_);
    }
    // The buffer is a child of the job, so it lives while the engine reads the reply and is
    // deleted with the job.
    auto* buffer = new QBuffer{ job };
    buffer->setData(content);
    job->reply(mime, buffer);
}

} // namespace tessaron::desktop::framework::qt
