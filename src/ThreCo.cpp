// Quorvel: channel thread pool and channel thread body.
#include "Quorvel.h"

#include <errno.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <iostream>

namespace {

const size_t kThreadStackSize = 40000;

// The thread services return an error number instead of setting errno.
void CheckThreadCall(int iResult, const char* pchWhat) {
    if (iResult != 0) {
        errno = iResult;
        DiePerror(pchWhat);
    }
}

// Heap copy of the decimal text of iIndex, sized to the text.
char* MakeSelector(int iIndex) {
    std::string strBuf = ToString(iIndex);
    char* pchText = static_cast<char*>(malloc(strBuf.size() + 1));
    if (pchText == nullptr) {
        DiePerror("malloc");
    }
    strcpy(pchText, strBuf.c_str());
    return pchText;
}

// strtol with base 10, clamped to the 32-bit range; the low 16 bits are the port.
uint16_t ParsePort(const char* pchPort) {
    long lValue = strtol(pchPort, nullptr, 10);
    if (lValue > INT32_MAX) {
        lValue = INT32_MAX;
    } else if (lValue < INT32_MIN) {
        lValue = INT32_MIN;
    }
    return static_cast<uint16_t>(static_cast<uint32_t>(lValue) & 0xFFFFu);
}

int ConnectToServer() {
    int iSock = socket(AF_INET, SOCK_STREAM, 0);
    if (iSock < 0) {
        DiePerror("socket (client)");
    }
    sockaddr_in servername;
    InitSockAddr(&servername, gpchServerIP, ParsePort(gpchServerPort));

    // Bounds both the connection attempt and every later write.
    timeval tv;
    tv.tv_sec = 30;
    tv.tv_usec = 0;
    setsockopt(iSock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    if (connect(iSock, reinterpret_cast<sockaddr*>(&servername), sizeof(servername)) < 0) {
        DiePerror("connect (client): TIMEOUT, app will close.\n");
    }

    // The send time-out only starts once the send buffer is full; a server
    // that has vanished acknowledges nothing, so data left unacknowledged for
    // 30 s ends the connection and the next write fails. Like the send
    // time-out, a system that refuses it leaves the channel as it was.
    int iUserTimeout = 30000;
    setsockopt(iSock, IPPROTO_TCP, TCP_USER_TIMEOUT, &iUserTimeout, sizeof(iUserTimeout));
    return iSock;
}

size_t ThreadStackSize() {
    // 40000 bytes are plenty, but glibc refuses a stack below the platform's
    // minimum with EINVAL, and on arm64 that minimum is 131072 bytes.
    long lMinimum = sysconf(_SC_THREAD_STACK_MIN);
    if (lMinimum > 0 && static_cast<size_t>(lMinimum) > kThreadStackSize) {
        return static_cast<size_t>(lMinimum);
    }
    return kThreadStackSize;
}

}  // namespace

void PoolThread(int iNumThreads) {
    // A negative count wraps to a huge element count here and fails.
    char** ppchInfos = static_cast<char**>(calloc(iNumThreads, sizeof(char*)));
    if (ppchInfos == nullptr && iNumThreads != 0) {
        DiePerror("calloc");
    }
    for (int i = 0; i < iNumThreads; ++i) {
        ppchInfos[i] = MakeSelector(i);
    }

    pthread_attr_t unAttr;
    CheckThreadCall(pthread_attr_init(&unAttr), "pthread_attr_init");
    CheckThreadCall(pthread_attr_setstacksize(&unAttr, ThreadStackSize()),
                    "pthread_attr_setstacksize");

    ThreadInfo* pstThInf = static_cast<ThreadInfo*>(calloc(iNumThreads, sizeof(ThreadInfo)));
    if (pstThInf == nullptr && iNumThreads != 0) {
        DiePerror("calloc");
    }
    for (int i = 0; i < iNumThreads; ++i) {
        pstThInf[i].iThread_num = i + 1;
        pstThInf[i].pchInfoArg = ppchInfos[i];
        CheckThreadCall(pthread_create(&pstThInf[i].ulThread_id, &unAttr, CommTP, &pstThInf[i]),
                        "pthread_create");
    }
    CheckThreadCall(pthread_attr_destroy(&unAttr), "pthread_attr_destroy");

    // Strictly in creation order, whatever order the threads end in.
    for (int i = 0; i < iNumThreads; ++i) {
        void* res;
        CheckThreadCall(pthread_join(pstThInf[i].ulThread_id, &res), "pthread_join");
        std::cout << "Joined with thread " << pstThInf[i].iThread_num << "; Success" << std::endl;
    }

    for (int i = 0; i < iNumThreads; ++i) {
        free(ppchInfos[i]);
    }
    free(ppchInfos);
    free(pstThInf);
}

void* CommTP(void* pArg) {
    ThreadInfo* pstThInf = static_cast<ThreadInfo*>(pArg);
    int iSock = ConnectToServer();

    switch (pstThInf->pchInfoArg[0]) {
        case '0':
            WriteToServer(iSock, "ZERO\n");
            BtnIncDec(iSock);
            break;
        case '1':
            WriteToServer(iSock, "ONE\n");
            TimeAndDate(iSock);
            break;
        case '2':
            WriteToServer(iSock, "TWO\n");
            SpiMaster(iSock);
            break;
        default:
            // Names no channel: connected, then closed with nothing sent.
            break;
    }
    close(iSock);
    return nullptr;
}
