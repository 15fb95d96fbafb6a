// The temporary console password record: a fresh random password that a
// running agent publishes for consoles of the same user (or root) on the
// same host.
#include "qen_crypto.h"

#include <qen/qen.h>
#include <quem/stash.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

struct QEN_TEMPPW_T {
    STASH_T* stash = nullptr;
};

namespace {
constexpr const char* kRecordPrefix = "BrivaneTamselTemporalConsolePassword_";   // then the process id

bool PidTextValid(const char* t) {
    if (!t || !*t || strlen(t) > 10)
        return false;
    for (const char* p = t; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}
}  // namespace

extern "C" {

QEN_TEMPPW_T* QenTempPasswordCreate(int pid, char* pw, int size) {
    if (pw && size > 0)
        pw[0] = '\0';
    if (!pw || size <= QEN_TEMP_PASSWORD_LEN || pid <= 0)
        return nullptr;
    const std::string pidText = std::to_string(pid);
    // Exclusive creation, no link followed, 0600: a file already there is
    // stale (or planted) and is removed first, never reused.
    const unsigned flags = STASH_OWN | STASH_EXCLUSIVE | STASH_HEADER;
    STASH_T* h = StashOpen(flags, "%s%s", kRecordPrefix, pidText.c_str());
    if (h && StashStatus(h) == EEXIST) {
        std::string path = StashPath(h);
        StashClose(h);
        unlink(path.c_str());
        h = StashOpen(flags, "%s%s", kRecordPrefix, pidText.c_str());
    }
    if (!h)
        return nullptr;
    if (StashStatus(h) != 0) {
        StashClose(h);
        return nullptr;
    }
    uint8_t raw[QEN_TEMP_PASSWORD_LEN / 2];
    if (!qen::Random(raw, sizeof raw)) {
        StashClose(h);
        return nullptr;
    }
    std::string text = qen::Hex(raw, sizeof raw);
    qen::Wipe(raw, sizeof raw);
    const bool ok = StashPut(h, text.data(), static_cast<int>(text.size())) == 1;
    if (ok)
        memcpy(pw, text.c_str(), text.size() + 1);
    qen::Wipe(text.data(), text.size());
    auto* rec = ok ? new (std::nothrow) QEN_TEMPPW_T : nullptr;
    if (!rec) {
        pw[0] = '\0';
        StashClose(h);
        return nullptr;
    }
    rec->stash = h;
    return rec;
}

int QenTempPasswordRemoveStale(void) {
    return StashRemoveStale(STASH_STALE_PID_IN_NAME, kRecordPrefix);
}

void QenTempPasswordRemove(QEN_TEMPPW_T* rec) {
    if (!rec)
        return;
    // Emptied first, so no copy of the password outlives the agent even if
    // the file cannot be removed.
    StashPut(rec->stash, "", 0);
    StashClose(rec->stash);
    delete rec;
}

int QenTempPasswordRead(const char* pidText, char* pw, int size) {
    if (pw && size > 0)
        pw[0] = '\0';
    if (!pw || size <= QEN_MAX_PASSWORD || !PidTextValid(pidText))
        return 0;
    STASH_T* h = StashOpen(STASH_HEADER, "%s%s", kRecordPrefix, pidText);
    if (!h)
        return 0;
    int n = StashGet(h, pw, QEN_MAX_PASSWORD);
    StashClose(h);
    if (n < 0)
        n = 0;
    pw[n] = '\0';
    return n;
}

}  // extern "C"
