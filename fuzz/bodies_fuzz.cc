// The readers of the two JSON request bodies over the same bytes. An accepted record is a value
// with nothing left of an error; a refused one names where the reader stopped.

#include "fuzz_support.h"
#include "json.h"
#include "server/handlers/bodies.h"

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

namespace
{

using namespace tessaron;

// " at line L column C" at the end, lines counted from 1.
bool ends_with_position(std::string const& text)
{
    static auto const POSITION = std::regex{ " at line [1-9][0-9]* column [0-9]+$" };
    return std::regex_search(text, POSITION);
}

template <class Record>
void check_outcome(IoResult<Record> const& result, std::string_view body, char const* what)
{
    if (result)
    {
        return;
    }
    fuzz::check(result.error().kind == IoErrorKind::InvalidData, what, result.error().text);
    fuzz::check(!result.error().text.empty(), "a refused body has an error text", body);
    fuzz::check(ends_with_position(result.error().text), "a refused body's text ends with its position",
                result.error().text);
    auto const api = server::api_error_bad_json(result.error());
    fuzz::check(api.status == 400, "a refused body is answered 400");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    auto const body = fuzz::text_of(data, size);

    auto const pair = server::parse_pair_request(body);
    check_outcome(pair, body, "a refused /pair body is InvalidData");

    auto const upload = server::parse_upload_request(body);
    check_outcome(upload, body, "a refused /uploads body is InvalidData");
    if (pair || upload)
    {
        fuzz::check(body.find('\0') == std::string_view::npos, "an accepted body holds no NUL byte");
    }
    if (upload)
    {
        // The same record written as an array in declared order reads back the same.
        auto array = json::Value::array();
        array.push_back(upload->name);
        array.push_back(upload->size);
        array.push_back(upload->hash);
        for (auto const* optional : { &upload->capture_time, &upload->mime, &upload->album })
        {
            array.push_back(*optional ? json::Value(**optional) : json::Value());
        }
        if (auto const text = json::dump_compact(array))
        {
            auto const again = server::parse_upload_request(*text);
            fuzz::check(again.has_value(), "an accepted upload record reads back as an array", *text);
            fuzz::check(*again == *upload, "an accepted upload record reads back unchanged", *text);
        }
    }
    if (pair)
    {
        auto array = json::Value::array();
        array.push_back(pair->v);
        array.push_back(pair->token);
        array.push_back(pair->device_name);
        if (auto const text = json::dump_compact(array))
        {
            auto const again = server::parse_pair_request(*text);
            fuzz::check(again.has_value(), "an accepted pair record reads back as an array", *text);
            fuzz::check(*again == *pair, "an accepted pair record reads back unchanged", *text);
        }
    }
    return 0;
}
