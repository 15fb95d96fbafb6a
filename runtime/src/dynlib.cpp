#include "sarn/dynlib.h"

#include <dlfcn.h>
#include <mutex>
#include <new>

namespace sarn {

namespace {

// dlerror's state is per thread in glibc, but a failing dlopen and the
// dlerror that reads its message must not be split by another loader call
// on the same thread; keeping loader calls of this class serialised also
// keeps messages from different objects apart.
std::mutex g_loaderMutex;

std::string takeError()
{
    const char* e = dlerror();
    return e ? std::string(e) : std::string("no error");
}

} // namespace

IDynamicLibrary* IDynamicLibrary::Create(const std::string& name, bool exact)
{
    return new (std::nothrow) CSolarisDll(exact ? name : "lib" + name + ".so");
}

CSolarisDll::~CSolarisDll()
{
    if (m_handle)
        dlclose(m_handle);
}

bool CSolarisDll::Open(unsigned flags)
{
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    dlerror();
    void* h = dlopen(m_name.c_str(), flags == 0 ? RTLD_NOW : static_cast<int>(flags));
    m_error = takeError();
    if (!h)
        return false;
    if (m_handle)
        dlclose(m_handle);   // a second Open replaces the first handle
    m_handle = h;
    return true;
}

bool CSolarisDll::ForceOpen()
{
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    return dlopen(m_name.c_str(), RTLD_NOW) != nullptr;
}

void* CSolarisDll::Lookup(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    if (!m_handle) {
        m_error = "library not open";
        return nullptr;
    }
    dlerror();
    void* p = dlsym(m_handle, name.c_str());
    m_error = takeError();
    return p;
}

void* CSolarisDll::FindFunction(const std::string& name) { return Lookup(name); }

void* CSolarisDll::FindSymbol(const std::string& name) { return Lookup(name); }

} // namespace sarn
