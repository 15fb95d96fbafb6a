// sarn::IDynamicLibrary: a shared library loaded at run time.
#ifndef SARN_DYNLIB_H
#define SARN_DYNLIB_H

#include <string>

namespace sarn {

class IDynamicLibrary {
public:
    virtual ~IDynamicLibrary() = default;
    virtual const std::string& Name() const = 0;
    // The loader's last message, "no error" after a clean operation.
    virtual const std::string& LastError() const = 0;
    // Loads the library for the life of the process (no handle is kept).
    virtual bool ForceOpen() = 0;
    // flags 0 means RTLD_NOW.
    virtual bool Open(unsigned flags) = 0;
    virtual void* FindFunction(const std::string& name) = 0;
    virtual void* FindSymbol(const std::string& name) = 0;

    // exact: name is the file name as given; otherwise "lib" + name + ".so".
    // The object is not opened yet and belongs to the caller.
    static IDynamicLibrary* Create(const std::string& name, bool exact);
};

class CSolarisDll : public IDynamicLibrary {
public:
    explicit CSolarisDll(const std::string& fileName) : m_name(fileName) {}
    ~CSolarisDll() override;
    CSolarisDll(const CSolarisDll&) = delete;
    CSolarisDll& operator=(const CSolarisDll&) = delete;

    const std::string& Name() const override { return m_name; }
    const std::string& LastError() const override { return m_error; }
    bool ForceOpen() override;
    bool Open(unsigned flags) override;
    void* FindFunction(const std::string& name) override;
    void* FindSymbol(const std::string& name) override;

private:
    void* Lookup(const std::string& name);

    std::string m_name;
    std::string m_error;
    void* m_handle = nullptr;
};

} // namespace sarn

#endif
