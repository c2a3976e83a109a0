#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

namespace QuorinTest {

// A named pipe at path that cannot hold a test: whatever opens it for reading
// is let go at once (the write end is opened and closed, so the reader meets
// an empty file) and the open is noted. A test can so fail where the program
// would have hung. The pipe goes with the object.
class GuardedPipe
{
public:
    explicit GuardedPipe(const QString &path);
    ~GuardedPipe();
    GuardedPipe(const GuardedPipe &) = delete;
    GuardedPipe &operator=(const GuardedPipe &) = delete;
    bool made() const { return m_made; }
    bool opened() const { return m_opened; }

private:
    QByteArray m_path;
    bool m_made = false;
    std::atomic_bool m_stop{false};
    std::atomic_bool m_opened{false};
    std::thread m_thread;
};

} // namespace QuorinTest
