#pragma once
// A script module that behaves like a well-behaved protocol module and records every call;
// tests append lines that redefine what they need.
namespace zytest {

inline const char kSessionScript[] = R"PY(
import ZYProtocol

class Session:
    def __init__(self, protocol, login, route):
        self.protocol, self.login, self.route, self.handle = protocol, login, route, None
    def __repr__(self):
        return "Session(%s)" % self.protocol

@recorded
def GetProtocolObject(O, protocol, login, route):
    O.append(Session(protocol, login, route))
    return 0

@recorded
def SetProtocolObjectObserver(S, handle):
    S[0].handle = handle
    return 0

@recorded
def Login(S):
    return 0

# The command is a Python expression: a list of texts pushed back through notify.
@recorded
def SendRawCmd(S, command):
    for text in eval(command):
        ZYProtocol.notify(S[0].handle, 2, text)
    return 0

@recorded
def SendCmd(O, S, command, i1, i2, list1, line_end, real, list2):
    O.append(b"answer:" + command)
    return 0

@recorded
def Destroy(S):
    return 0
)PY";

}  // namespace zytest
