#pragma once

// Ownership of a C library's object: released with the library's own function when the owner
// goes. For example
//   using X509Ptr = CHandle<X509, X509_free>;
//   auto cert = X509Ptr{ X509_new() };
// A null pointer is never passed to the release function.

#include <memory>

namespace tessaron
{

template <auto Release>
struct ReleaseWith
{
    template <class T>
    void operator()(T* handle) const
    {
        (void)Release(handle);
    }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, ReleaseWith<Release>>;

} // namespace tessaron
