// Quorvel: fatal reports, server link, value messages and the front-panel channels.
#include "Quorvel.h"

#include <wiringPi.h>

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

// The clock channel must go on after January 2038: 32-bit targets are built
// with _TIME_BITS=64 (cmake/TimeBits.cmake).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits");

void Die(const std::string& strText) {
    // One report per process: a thread that fails while another is already
    // ending the process waits for the end instead of adding a second one.
    static std::atomic_flag stReported = ATOMIC_FLAG_INIT;
    if (stReported.test_and_set()) {
        for (;;) {
            pause();
        }
    }
    // A single write, so that the report is never split.
    if (write(STDERR_FILENO, strText.data(), strText.size()) < 0) {
        // Nothing left to report to.
    }
    exit(1);
}

void DiePerror(const char* pchWhat) {
    int iErr = errno;
    Die(std::string(pchWhat) + ": " + strerror(iErr) + "\n");
}

void InitSockAddr(sockaddr_in* pstName, const char* pchHostName, uint16_t usiPort) {
    memset(pstName, 0, sizeof(*pstName));
    pstName->sin_family = AF_INET;
    pstName->sin_port = htons(usiPort);

    // getaddrinfo is reentrant: each channel thread resolves on its own.
    addrinfo stHints;
    memset(&stHints, 0, sizeof(stHints));
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo* pstHostInfo = nullptr;
    if (getaddrinfo(pchHostName, nullptr, &stHints, &pstHostInfo) != 0 || pstHostInfo == nullptr) {
        Die(std::string("Unknown host ") + pchHostName + "\n");
    }
    pstName->sin_addr = reinterpret_cast<sockaddr_in*>(pstHostInfo->ai_addr)->sin_addr;
    freeaddrinfo(pstHostInfo);
}

bool PeerClosed(int iFileDes) {
    // Only looks, without waiting: whatever the server may have sent stays
    // unread. A pending error (a reset, a time-out) is left to the write,
    // which reports it.
    pollfd stPoll;
    stPoll.fd = iFileDes;
    stPoll.events = POLLRDHUP;
    stPoll.revents = 0;
    if (poll(&stPoll, 1, 0) <= 0 || (stPoll.revents & POLLERR) != 0) {
        return false;
    }
    return (stPoll.revents & (POLLRDHUP | POLLHUP)) != 0;
}

void WriteToServer(int iFileDes, const char* pchBuf) {
    // The NUL goes with the text; a message is never cut on the wire.
    size_t iLength = strlen(pchBuf) + 1;
    size_t iDone = 0;
    while (iDone < iLength) {
        // The system would take a message for a server that has closed the
        // connection and lose it there; it fails as a write into a closed
        // connection does, before anything is handed over.
        if (PeerClosed(iFileDes)) {
            errno = EPIPE;
            DiePerror("write");
        }
        // MSG_NOSIGNAL: a closed peer is reported as EPIPE, not killed by SIGPIPE.
        ssize_t iSent = send(iFileDes, pchBuf + iDone, iLength - iDone, MSG_NOSIGNAL);
        if (iSent < 0) {
            if (errno == EINTR) {
                continue;
            }
            DiePerror("write");
        }
        iDone += static_cast<size_t>(iSent);
    }
}

void SendPushB(int iFileDes, int iCount) {
    std::string strBuf = ToString(iCount);
    WriteToServer(iFileDes, strBuf.c_str());
}

void SendPoTh(int iFileDes, int iCount, std::string strWho) {
    std::string strBuf = strWho;
    strBuf += ToString(iCount);
    WriteToServer(iFileDes, strBuf.c_str());
}

bool ChangeCount(int& iCount, int iStep) {
    // The counter holds at the ends of its range instead of overflowing.
    if ((iStep > 0 && iCount == INT_MAX) || (iStep < 0 && iCount == INT_MIN)) {
        return false;
    }
    iCount += iStep;
    return true;
}

void BtnIncDec(int iFileDes) {
    int iCount = 0;
    for (;;) {
        // Levels sampled once a cycle, no edge detection; raise wins over lower.
        int iStep = 0;
        if (digitalRead(1) == 1) {
            iStep = 1;
        } else if (digitalRead(4) == 1) {
            iStep = -1;
        }
        if (iStep != 0 && ChangeCount(iCount, iStep)) {
            SendPushB(iFileDes, iCount);
        }
        delay(500);
        std::cout << "PushButtonCount = " << iCount << std::endl;
    }
}

void TimeAndDate(int iFileDes) {
    char achTimeDate[200];
    for (;;) {
        delay(5000);
        time_t iSysT = time(nullptr);
        // A record of our own: localtime's shared one is not thread-safe.
        tm stBdTime;
        if (localtime_r(&iSysT, &stBdTime) == nullptr) {
            DiePerror("localtime");
        }
        if (strftime(achTimeDate, sizeof(achTimeDate), "%a, %d %b %Y %T %z", &stBdTime) == 0) {
            Die("strftime returned 0\n");
        }
        WriteToServer(iFileDes, achTimeDate);
    }
}
