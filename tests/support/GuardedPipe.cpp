/*
 * Creates the FIFO and, only if that worked, starts a thread that repeatedly opens its write end
 * without blocking and closes it at once, so a reader's open returns and its reads hit end of
 * file; the destructor stops and joins that thread before unlinking the pipe.
 */
#include "GuardedPipe.h"

#include <QFile>

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QuorinTest {

GuardedPipe::GuardedPipe(const QString &path) : m_path(QFile::encodeName(path))
{
    m_made = ::mkfifo(m_path.constData(), 0644) == 0;
    if (!m_made)
        return;
    m_thread = std::thread([this] {
        while (!m_stop) {
            // Succeeds only while a reader has the pipe open (or waits in its open).
            const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                m_opened = true;
                ::close(fd);
            }
            // The 5 ms pause bounds both how long a reader's open waits and how long the
            // destructor's join can take.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

GuardedPipe::~GuardedPipe()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_made)
        ::unlink(m_path.constData());
}

} // namespace QuorinTest
