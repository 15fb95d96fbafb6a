// The texts a manager writes into the generic alarm tables; the first input
// byte chooses one. A sampled-variable pattern is checked and compiled as
// the control row does, then matched against identifiers made from its own
// template (so matches are reached) and cut or grown around it. A trap
// binding text is read for patterns with and without wildcards. An event
// description has its "$N" references expanded from twelve bindings.
#include "pattern.h"

#include <kx/kx.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace genAlarm;

namespace {

void Pattern(const std::string& text)
{
    CompiledPattern p;
    if (!PatternSyntaxOk(text) || !p.Compile(text))
        return;
    if (!p.wildcard)
        return;
    if (p.tmpl.size() != size_t(p.length) || p.mask.size() != size_t(p.length) ||
        p.prefix.size() > size_t(p.length))
        __builtin_trap();
    // a request's identifier is at most KX_MAX_OID_LEN long
    std::vector<uint32_t> x(p.tmpl.begin(), p.tmpl.end());
    if (x.size() > KX_MAX_OID_LEN)
        return;
    for (size_t i = 0; i < x.size(); ++i)
        if (p.mask[i])
            x[i] = uint32_t(i * 7);
    if (!p.Matches(x.data(), int(x.size())))
        __builtin_trap();
    for (int cut : {0, 1, 2})
        if (int(x.size()) >= cut)
            p.Matches(x.data(), int(x.size()) - cut);
    x.push_back(5);
    if (p.Matches(x.data(), int(x.size())) != p.trailingStar)
        __builtin_trap();
}

void Binding(const std::string& text)
{
    for (bool wildcard : {false, true}) {
        VarBindSpec spec;
        if (ParseVarBindSpec(text, wildcard, &spec) && spec.suffix && !wildcard)
            __builtin_trap();
    }
}

void Description(const std::string& text)
{
    const std::string expanded =
        ExpandReferences(text, 12, [](int entry) { return "value-of-" + std::to_string(entry); });
    if (text.find('$') == std::string::npos && expanded != text)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // the columns are octet strings of at most 255 octets
    if (size < 1 || size > 1024)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: Pattern(text); break;
    case 1: Binding(text); break;
    default: Description(text); break;
    }
    return 0;
}
