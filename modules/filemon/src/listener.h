// What a file watcher tells its listener: the current value of the watched
// attribute, and each change of it.
#ifndef FILEMON_LISTENER_H
#define FILEMON_LISTENER_H

#include <cstdint>
#include <string>

namespace filemon {

// Attribute numbers of the control table's column 8.
enum Attribute : uint32_t {
    ATTR_SIZE = 1,
    ATTR_SIZE_INCREASING = 2,
    ATTR_SIZE_DECREASING = 3,
    ATTR_CONTENTS = 4,
    ATTR_ACCESS_TIME = 5,
    ATTR_WRITE_TIME = 6,
    ATTR_CHANGE_TIME = 7,
    ATTR_CREATE_TIME = 8,
    ATTR_SECURITY = 9,
    ATTR_NEW_FILES = 10,
    ATTR_DELETED_FILES = 11,
    ATTR_NUMBER_OF_FILES = 12,
    ATTR_RELATIVE_UPDATE = 13,
    ATTR_CREATION = 14,
    ATTR_DELETION = 15
};

// Kinds of a watched path.
enum Kind : uint32_t { KIND_UNKNOWN = 0, KIND_OTHER = 1, KIND_DIRECTORY = 2 };

struct _hash_t {
    uint32_t length = 0;          // 20 after a SHA-1 digest, 0 when none
    unsigned char bytes[20] = {};
};

struct _security_t {
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;            // the mode's low 12 bits
};

class IFileListener {
public:
    // One report. Only the member of the attribute's kind of value is used.
    struct _message_t {
        uint32_t attribute = 0;
        uint64_t number = 0;      // size (1, 2, 3) or number of entries (12)
        int64_t time = 0;         // access (5), modification (6), status change (7)
        _hash_t hash;             // contents (4)
        _security_t security;     // security (9)
        std::string text;         // an entry's or the watched path (10, 11, 14, 15)
        uint32_t hundredths = 0;  // relative update time (13)
        std::string path;         // the watched path, whole
        uint32_t kind = KIND_UNKNOWN;
    };

    virtual void NotifyOnChange(_message_t& message) = 0;
    virtual void NotifyState(_message_t& message) = 0;

protected:
    ~IFileListener() = default;
};

using Message = IFileListener::_message_t;

} // namespace filemon

#endif
