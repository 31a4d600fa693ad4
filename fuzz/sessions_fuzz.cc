// The reader of the unfinished-uploads file over arbitrary bytes.

#include "fuzz_support.h"
#include "uploads.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    auto const sessions = parse_sessions(fuzz::text_of(data, size));
    if (!sessions)
    {
        // Any rejection other than InvalidData fails the check.
        fuzz::check(sessions.error().kind == IoErrorKind::InvalidData, "a rejected sessions file is InvalidData");
        return 0;
    }
    // The store holds exactly the parsed sessions, with an empty path.
    auto store = SessionStore{ .path = {}, .sessions = *sessions };
    for (auto const& session : *sessions)
    {
        // With duplicate ids, finding any one session with that id passes.
        auto const* found = find_session(store, session.id);
        fuzz::check(found != nullptr, "every read session is found by its id", session.id);
    }
    return 0;
}
