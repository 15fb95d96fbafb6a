// zeb::Task: a unit of work for zeb threads and scheduled task pools.
#ifndef ZEB_TASK_H
#define ZEB_TASK_H

#include <string>

namespace zeb {

class Task {
public:
    // The task's body; pools ignore its result.
    virtual void* Start() = 0;
    virtual ~Task() {}
};

// A task that calls a function with an argument.
class CCTask : public Task {
public:
    CCTask(const std::string& description, void* (*function)(void*), void* argument)
        : m_description(description), m_function(function), m_argument(argument)
    {
    }

    void* Start() override { return m_function ? m_function(m_argument) : nullptr; }
    const std::string& Description() const { return m_description; }

private:
    std::string m_description;
    void* (*m_function)(void*);
    void* m_argument;
};

} // namespace zeb

#endif
