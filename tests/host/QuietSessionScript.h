#pragma once
// The least script module sessions need, recording nothing (SessionScript.h is the recording one):
// a session opens, keeps its observer's handle, logs in and ends. Fuzz targets, the leak test and
// the micro-benchmark append the functions they exercise; a later definition replaces this one's.
namespace zytest {

inline const char kQuietSessionScript[] = R"PY(
import ZYProtocol

class Session:
    handle = None

def GetProtocolObject(O, protocol, login, route):
    O.append(Session())
    return 0

def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    return 0

def Login(S):
    return 0

def Destroy(S):
    return 0
)PY";

}  // namespace zytest
