// The file and folder name sanitisers over arbitrary bytes, with the promises every name they
// return must keep: never empty, no separator, never "." or "..", within the byte limit, valid
// UTF-8.

#include "fuzz_support.h"
#include "storage.h"
#include "unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{

void check_name(std::string const& name, std::size_t limit, std::string_view input)
{
    using tessaron::fuzz::check;
    check(!name.empty(), "a sanitised name is not empty", input);
    check(name.find('/') == std::string::npos, "a sanitised name holds no '/'", name);
    check(name.find('\\') == std::string::npos, "a sanitised name holds no '\\'", name);
    check(name.find('\0') == std::string::npos, "a sanitised name holds no NUL", name);
    check(name != "." && name != "..", "a sanitised name is not \".\" or \"..\"", name);
    check(name.size() <= limit, "a sanitised name keeps to the byte limit", name);
    check(tessaron::unicode::is_valid_utf8(name), "a sanitised name is valid UTF-8", name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace tessaron;
    // The first byte picks the limit (0 to 255, so that the raise to 8 is reached too); the rest is the name.
    auto const limit = size == 0 ? FILE_NAME_LIMIT : std::size_t{ data[0] };
    auto const name = size == 0 ? std::string_view{} : fuzz::text_of(data + 1, size - 1);

    auto const component = sanitize_component(name, limit);
    check_name(component, std::max<std::size_t>(limit, 8), name);

    auto const whole = sanitize_component(fuzz::text_of(data, size), FILE_NAME_LIMIT);
    check_name(whole, FILE_NAME_LIMIT, fuzz::text_of(data, size));

    auto const folder = sanitize_folder_name(fuzz::text_of(data, size));
    check_name(folder, FOLDER_NAME_LIMIT, fuzz::text_of(data, size));
    return 0;
}
