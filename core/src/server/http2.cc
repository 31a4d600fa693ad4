#include "server/transport.h"

namespace tessaron::server
{

net::awaitable<std::optional<std::string>> serve_http2(TlsStream&, std::string, std::shared_ptr<Router const>,
                                                       ClientFingerprint, ConnectionSettings const&)
{
    co_return std::string { "HTTP/2 is not served yet" };
}

} // namespace tessaron::server
