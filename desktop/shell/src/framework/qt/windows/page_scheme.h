#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace tessaron::desktop::framework::qt
{

// The scheme the pages come from: tessaron://app/index.html. Secure (a page of it is a secure
// context) and local (pages from elsewhere cannot link to it).
inline constexpr auto PAGE_SCHEME = "tessaron";
inline constexpr auto PAGE_HOST = "app";

// Registers the scheme with the web engine; must run before the engine starts (the first profile).
void register_page_scheme();

// The address of the embedded page.
[[nodiscard]] QUrl page_url(QString const& path = QStringLiteral("/index.html"));

// Whether the address is one of the embedded files' (another scheme or host is elsewhere).
[[nodiscard]] bool is_page_url(QUrl const& url);

// Whether the address is the embedded page itself, index.html (its fragment aside): the one
// document a window shows, and the only one that has the bridge.
[[nodiscard]] bool is_index_url(QUrl const& url);

// Whether the address names a file that is built into the module.
[[nodiscard]] bool is_page_file(QUrl const& url);

// The MIME type a file is served with, from its name's extension.
[[nodiscard]] QByteArray mime_type(QString const& path);

// Serves the page files built into the module (Qt resources under :/pages) on GET; anything else
// fails as not found. In an HTML file the placeholders @BRIDGE_HASH_1@ and @BRIDGE_HASH_2@ become
// the base64 SHA-256 digests of the two scripts injected into the pages of the handler's profile
// (the channel's script and the bridge script of the profile's window, as injected), so that the
// page's policy names exactly them.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT

public:
    PageSchemeHandler(QByteArray script_hash_1, QByteArray script_hash_2, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    QByteArray hash_1_;
    QByteArray hash_2_;
};

} // namespace tessaron::desktop::framework::qt
