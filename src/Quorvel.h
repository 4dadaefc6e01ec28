// Quorvel: data-acquisition client for the Raspberry Pi.
// Declarations shared by every unit of the program.
#ifndef QUORVEL_H
#define QUORVEL_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include <sstream>
#include <string>

// One record per channel thread; owned by PoolThread, lent to the thread.
struct ThreadInfo {
    pthread_t ulThread_id;  // handle written by pthread_create
    int iThread_num;        // thread number counted from 1
    char* pchInfoArg;       // channel selector: "0", "1", "2", ...
};

// Data server address, set once by main before any thread starts.
extern char* gpchServerIP;
extern char* gpchServerPort;

// Decimal (or default) text of a value, formed apart from any shared stream.
template <typename T>
std::string ToString(T tValue) {
    std::ostringstream strStream;
    strStream << tValue;
    return strStream.str();
}

// Fatal reports: one line on standard error, then exit status 1.
[[noreturn]] void DiePerror(const char* pchWhat);
[[noreturn]] void Die(const std::string& strText);

// Channel thread pool and channel thread body (ThreCo).
void PoolThread(int iNumThreads);
void* CommTP(void* pArg);

// Server link (Util).
void InitSockAddr(sockaddr_in* pstName, const char* pchHostName, uint16_t usiPort);
// True once the server has closed its end of the connection.
bool PeerClosed(int iFileDes);
void WriteToServer(int iFileDes, const char* pchBuf);
void SendPushB(int iFileDes, int iCount);
void SendPoTh(int iFileDes, int iCount, std::string strWho);

// Adds iStep (+1 or -1) unless the counter is at that end of its range.
bool ChangeCount(int& iCount, int iStep);

// Channel loops; none of them returns in normal operation.
void BtnIncDec(int iFileDes);
void TimeAndDate(int iFileDes);
void SpiMaster(int iFileDes);

// SPI exchange (SpiAD).
void SpiDataRW(unsigned char uchData, unsigned char& uchULByte, std::string str8UL);

#endif
