/*
 * ZYProtocol: remote sessions (telnet, ssh, ftp, sftp, mml, wmi), file commands and HTTP
 * downloads for host applications, through a plain C interface.
 *
 * The protocol work is done by the script module ZYProtocolInterface.py (and the archive zy.dat)
 * beside the library file; the library starts an embedded Python runtime, imports that module and
 * turns every call below into one call of one of its functions.
 *
 * Conventions that hold for every function:
 *  - Any thread may call any function.
 *  - Failures are reported by the function's failure value plus one code in the process-wide
 *    last error, read (and cleared) with GetLibLastError(). Every function except
 *    GetLibVersion, GetLibLastError and initZYProtocol sets the last error to 0 on entry, so read
 *    it before the next call into the library. Some failure values come with code 0; test the
 *    result first.
 *  - Text arguments are zero-terminated 8-bit strings, passed to the script byte for byte. A NULL
 *    text is the empty text, except for the login values of the GetProtocolObject family, where
 *    NULL means "absent".
 *  - Handles are opaque values, never issued twice in the life of the process and never
 *    dereferenced: a handle that the library did not issue, or whose object ended, is refused
 *    with LIBERR_BAD_HANDLE, even after newer objects were made.
 *  - A script may call the library back (through ctypes, from a script call or from a thread of
 *    its own); such a call gets its normal answer or its failure value, never a hang.
 *  - Records returned to the host (CmdResult, FileObject) belong to the host and are released only
 *    with DelelteCmdResult and DeleteFileObject; they outlive sessions and UninitializeLib.
 */
#ifndef ZYPROTOCOL_H
#define ZYPROTOCOL_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define ZY_API __attribute__((visibility("default")))
#else
#define ZY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Last-error codes (GetLibLastError)
 *
 *   code  name                        meaning
 *   ----  --------------------------  ---------------------------------------------------------
 *      0  LIBERR_NONE                 no error
 *   1025  LIBERR_NOT_INITIALIZED      the library is not initialised (InitializeLib)
 *   1026  LIBERR_BAD_PROTOCOL         the protocol name is not one of the six supported names
 *   1027  LIBERR_NOT_LOGGED_IN        the session is not logged in (Login)
 *   1028  LIBERR_BAD_HANDLE           the handle is not a live handle of its kind
 *   1029  LIBERR_BAD_PARAM_VERSION    LoginParams.version is not 1
 *   2048  LIBERR_SCRIPT_FAILED        a script function raised, its answer did not convert, or
 *                                     the operation treats its status as a failure
 *   2049  LIBERR_BAD_URL              GetHttpObject got a NULL or empty first text
 * ------------------------------------------------------------------------------------------- */
enum {
    LIBERR_NONE = 0,
    LIBERR_NOT_INITIALIZED = 1025,
    LIBERR_BAD_PROTOCOL = 1026,
    LIBERR_NOT_LOGGED_IN = 1027,
    LIBERR_BAD_HANDLE = 1028,
    LIBERR_BAD_PARAM_VERSION = 1029,
    LIBERR_SCRIPT_FAILED = 2048,
    LIBERR_BAD_URL = 2049
};

/* ---------------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------------- */

/* A text result. `text` points to `length` bytes followed by a zero byte; the block belongs to
 * the record. The text may hold zero bytes of its own (an answer keeps them): read `length`
 * bytes. Release with DelelteCmdResult. */
typedef struct CmdResult {
    char* text;
    int length;
} CmdResult;

/* One directory entry from List. Texts are NULL with length 0, or a zero-terminated block of
 * length + 1 bytes owned by the record; the length counts every byte of the text, zero bytes
 * included. The meaning of each member is the script module's; each
 * is named after the index of the entry element it comes from. Release each record of a chain
 * with DeleteFileObject (read `next` first). */
typedef struct FileObject {
    char* text0;
    int text0Length;
    char* text1;
    int text1Length;
    int number2;
    int number3;
    char* text4;
    int text4Length;
    char* text5; /* from a byte string only */
    int text5Length;
    int number6;
    float real7;
    float real8;
    float real9;
    struct FileObject* next;
} FileObject;

/* One hop of a multi-hop route. The script receives
 * [hopText0, hopText1, hopText2, hopText2, hopText3, hopNumber]: the third text twice. */
typedef struct RouteHop {
    const char* hopText0;
    const char* hopText1;
    const char* hopText2;
    const char* hopText3;
    int hopNumber;
} RouteHop;

/* One switch-user credential pair (GetProtocolObjectEx). */
typedef struct SuCredential {
    const char* suUser;
    const char* suPassword;
} SuCredential;

/* Login parameters for GetProtocolObjectEx. Set `version` to 1. Texts that are NULL are left out
 * of the login values; `nMultihopRouteID` -1 means none. */
typedef struct LoginParams {
    int version;
    const char* protocol;
    const char* host;
    const char* port; /* a number as text: read as GetProtocolObject reads it */
    const char* username;
    const char* password;
    int loginorder;
    const char* sshkeyfile;
    const char* sshkeypwd;
    const char* suusername;
    const char* supassword;
    int nMultihopRouteID;
    RouteHop** routeHops; /* routeHopCount pointers, read only when routeHopCount > 0 */
    int routeHopCount;
    const char* strPluginName;
    int suCount;
    SuCredential** suList; /* suCount pointers, read only when suCount > 0 */
} LoginParams;

/* Opaque handles. */
typedef struct ProtocolSession ProtocolSession;
typedef struct HttpObject HttpObject;

/* ---------------------------------------------------------------------------------------------
 * Library
 * ------------------------------------------------------------------------------------------- */

/* The version of this header; GetLibVersion answers the same text. */
#define ZYPROTOCOL_VERSION "0.0.0.2"

/* Copies the version text "0.0.0.2" into `buffer`: at most bufferSize - 1 characters and a zero.
 * Returns the number of characters copied (7 for the whole text), 0 when nothing fits or
 * `buffer` is NULL. Works whether or not the library is initialised; leaves the last error. */
ZY_API int GetLibVersion(char* buffer, int bufferSize);

/* Returns the last-error code and resets it to 0. The value is one per process: a code set by a
 * call on one thread is seen (and cleared) by the next GetLibLastError on any thread. */
ZY_API int GetLibLastError(void);

/* Starts the library: the embedded runtime (started once per process and kept until the library
 * is unloaded), the search paths and the import of ZYProtocolInterface, afresh at every start.
 * The library folder and zy.dat go to the front of the module search path (the module beside the
 * library wins over any other of that name); "PATH" gains the folder unless it holds it already
 * or the folder name holds ":". The host's locale and, in a Python host, its sys.argv, switch
 * interval and sys.path are as they were once UninitializeLib has run.
 * Returns 0 when started, 1 when the start failed (module missing or raising while it loads, or
 * a Python runtime of another version in the process; the library stays uninitialised and may be
 * started again; for good once the library was unloaded, or the process exited, while stopped,
 * or once a Python host's runtime has ended), 2 when it was already initialised. Waits while
 * another thread starts or stops the library; from inside a script call, or from a thread of the
 * script while another thread starts or stops, it answers at once (2 when running, 1 otherwise)
 * and changes nothing.
 * Sets no code besides clearing the last error; with the debug sink on, the reason of a failed
 * start (the traceback of the import) is written there. */
ZY_API int InitializeLib(void);

/* Waits for the script calls in flight, destroys every session (telling the script about those
 * that logged in), calls the script's destorySingletone, releases the module and removes it (and
 * what was loaded from the library folder) from the runtime's modules; the runtime itself stays
 * for the next InitializeLib. HTTP objects survive. Returns nonzero on success; 0 at once,
 * changing nothing, from inside a script call or from a thread of the script while another thread
 * starts or stops the library. Safe without InitializeLib, and from any thread. Code
 * LIBERR_SCRIPT_FAILED: the script's teardown of a logged-in session failed (stopped all the
 * same). */
ZY_API int UninitializeLib(void);

/* ---------------------------------------------------------------------------------------------
 * Sessions
 * ------------------------------------------------------------------------------------------- */

/* Creates a session. `protocol` is one of "telnet", "ssh", "ftp", "sftp", "mml", "wmi" in any
 * case. The login values (host, port, username, password, suusername, supassword,
 * strPluginName) are passed to the script when not NULL; the port text is read as a C number
 * (leading blanks, a sign, decimal, "0x" hexadecimal, a fraction or an exponent; reading stops at
 * the first character that does not fit, and no number at all gives 0), truncated and kept within
 * the 32-bit range, and passed as an int; `nMultihopRouteID` when not
 * -1; `routeHops` holds `routeHopCount` hop pointers. Unless `noObserver` is true (and for
 * protocols other than ftp and sftp) text the script receives later is buffered for RecvCmdMsg.
 * Same as GetProtocolObject2 with loginorder 1 and no ssh key.
 * Returns the handle, or NULL:
 *   LIBERR_NOT_INITIALIZED, LIBERR_BAD_PROTOCOL, LIBERR_SCRIPT_FAILED (the script raised or its
 *   answer did not convert), or code 0 when the script refused (nonzero status or no object).
 * A valid handle with LIBERR_SCRIPT_FAILED means the observer registration failed. */
ZY_API ProtocolSession* GetProtocolObject(const char* protocol, const char* host, const char* port,
                                          const char* username, const char* password, const char* suusername,
                                          const char* supassword, int nMultihopRouteID, RouteHop** routeHops,
                                          int routeHopCount, const char* strPluginName, bool noObserver);

/* GetProtocolObject with the login order and an ssh key file and its password (NULL: absent). */
ZY_API ProtocolSession* GetProtocolObject2(const char* protocol, const char* host, const char* port,
                                           const char* username, const char* password, const char* suusername,
                                           const char* supassword, int nMultihopRouteID, RouteHop** routeHops,
                                           int routeHopCount, const char* strPluginName, bool noObserver,
                                           int loginorder, const char* sshkeyfile, const char* sshkeypwd);

/* Creates a session from a parameter block, with switch-user credentials. No observer is
 * registered: SendRawCmd is refused for these sessions.
 * Returns the handle, or NULL: a NULL `params` (code 0), LIBERR_NOT_INITIALIZED,
 * LIBERR_BAD_PARAM_VERSION, then as GetProtocolObject. */
ZY_API ProtocolSession* GetProtocolObjectEx(LoginParams* params);

/* Logs the session in. Returns the script's status (0: logged in; another value: not logged in,
 * Login may be repeated), or: 5 when the library is not initialised (code 0), 1 with
 * LIBERR_BAD_HANDLE, 2 when already logged in (the script is not called), 6 with
 * LIBERR_SCRIPT_FAILED. Concurrent logins of one session reach the script one at a time: the
 * later ones find the session logged in. */
ZY_API int Login(ProtocolSession* handle);

/* Runs a command on a logged-in session (any protocol). `lineEnd` NULL or "" means "\r\n".
 * `textList1` and `textList2` hold textCount1 and textCount2 texts (not read when the count is
 * 0 or less); floatValue reaches the script as a float.
 * Returns a CmdResult, or NULL with LIBERR_NOT_INITIALIZED, LIBERR_BAD_HANDLE,
 * LIBERR_NOT_LOGGED_IN or LIBERR_SCRIPT_FAILED (also for a nonzero status). A CmdResult with
 * LIBERR_SCRIPT_FAILED is an empty text: the script succeeded but gave no readable text. */
ZY_API CmdResult* SendCmd(ProtocolSession* handle, const char* command, int intValue1, int intValue2,
                          const char** textList1, int textCount1, const char* lineEnd, float floatValue,
                          const char** textList2, int textCount2);

/* Hands a raw text to a logged-in telnet or ssh session that has an observer; what it receives
 * arrives through RecvCmdMsg. Returns the script's status, or: 2 with LIBERR_NOT_INITIALIZED,
 * 3 with LIBERR_BAD_HANDLE, 6 for another protocol, 4 when not logged in, 5 when the session has
 * no observer (all three with code 0), 1 with LIBERR_SCRIPT_FAILED. */
ZY_API int SendRawCmd(ProtocolSession* handle, const char* command);

/* Tears the session down (the script is told) and invalidates the handle. Codes: 0,
 * LIBERR_SCRIPT_FAILED (the script's teardown failed; the session is gone all the same) or
 * LIBERR_BAD_HANDLE. */
ZY_API void Destory(ProtocolSession* handle);

/* Takes everything the session received since the last call (at most the newest 65,536 bytes)
 * as one CmdResult whose block has 65,537 bytes. Returns NULL with code 0 when nothing arrived,
 * or NULL with LIBERR_NOT_INITIALIZED or LIBERR_BAD_HANDLE. Never waits for the runtime. */
ZY_API CmdResult* RecvCmdMsg(ProtocolSession* handle);

/* Releases a CmdResult; NULL is accepted. Clears the last error. */
ZY_API void DelelteCmdResult(CmdResult* cmdResult);

/* ---------------------------------------------------------------------------------------------
 * File commands (logged-in ftp and sftp sessions)
 *
 * Common results: the text commands return a CmdResult or NULL, the yes/no commands true or
 * false. Failures: LIBERR_BAD_HANDLE (also whenever the library is not initialised),
 * LIBERR_NOT_LOGGED_IN, code 0 for a protocol the command does not serve or a nonzero script
 * status, LIBERR_SCRIPT_FAILED when the script raised. A CmdResult with an empty text and
 * LIBERR_SCRIPT_FAILED means the script succeeded without a readable answer.
 * ------------------------------------------------------------------------------------------- */

ZY_API CmdResult* Ascii(ProtocolSession* handle);
ZY_API CmdResult* Binary(ProtocolSession* handle);
ZY_API CmdResult* Pwd(ProtocolSession* handle);
ZY_API CmdResult* GetDefaultOutputDir(ProtocolSession* handle);

/* ftp only. */
ZY_API CmdResult* System(ProtocolSession* handle);

ZY_API CmdResult* Cd(ProtocolSession* handle, const char* path);
ZY_API CmdResult* Dir(ProtocolSession* handle, const char* path);
ZY_API CmdResult* Ls(ProtocolSession* handle, const char* path);
ZY_API CmdResult* Mkdir(ProtocolSession* handle, const char* path);
ZY_API CmdResult* Help(ProtocolSession* handle, const char* text);

/* ftp only. */
ZY_API CmdResult* RemoteHelp(ProtocolSession* handle, const char* text);

/* A raw command line. Unlike the others: NULL with LIBERR_NOT_INITIALIZED before InitializeLib,
 * and a nonzero status sets LIBERR_SCRIPT_FAILED. */
ZY_API CmdResult* SendCmd4ftpsftp(ProtocolSession* handle, const char* command);

ZY_API bool Delete(ProtocolSession* handle, const char* path);
ZY_API bool RmDir(ProtocolSession* handle, const char* path);
/* False is an answer: unlike the other yes/no commands, a nonzero status sets
 * LIBERR_SCRIPT_FAILED, so that a failure differs from a path that does not exist. */
ZY_API bool IsPathExist(ProtocolSession* handle, const char* path);

/* The two paths reach the script in the order given. */
ZY_API bool Get(ProtocolSession* handle, const char* path1, const char* path2);
ZY_API bool Put(ProtocolSession* handle, const char* path1, const char* path2);
ZY_API bool Rename(ProtocolSession* handle, const char* path1, const char* path2);

/* Lists a directory as a chain of FileObject records in the script's order. Returns NULL for an
 * empty listing (code 0), for a nonzero status with LIBERR_SCRIPT_FAILED (a failed listing is
 * never an empty one), and with the other codes of the file commands. Entries the script got
 * wrong are skipped (LIBERR_SCRIPT_FAILED when one was not a list); a member that did not
 * convert stays zero (LIBERR_SCRIPT_FAILED). */
ZY_API FileObject* List(ProtocolSession* handle, const char* path);

/* Releases one record (not the ones after it); NULL is accepted. Clears the last error. */
ZY_API void DeleteFileObject(FileObject* fileObject);

/* ---------------------------------------------------------------------------------------------
 * HTTP downloads
 * ------------------------------------------------------------------------------------------- */

/* Creates a download object; `string1` must not be NULL or empty. Returns the handle, or NULL
 * with LIBERR_NOT_INITIALIZED, LIBERR_BAD_URL, LIBERR_SCRIPT_FAILED, or code 0 when the script
 * refused. HTTP objects survive UninitializeLib until DestoryHttpObj. */
ZY_API HttpObject* GetHttpObject(const char* string1, const char* string2, const char* string3, int integer1,
                                 int integer2);

/* The file size and the downloaded size, as unsigned 32-bit values returned bit for bit (sizes
 * of 2^31 and more come back negative). -1 with LIBERR_NOT_INITIALIZED, LIBERR_BAD_HANDLE or
 * LIBERR_SCRIPT_FAILED, or with code 0 for a nonzero status; 0 with LIBERR_SCRIPT_FAILED when
 * the script gave no readable size. */
ZY_API int GetFileSize(HttpObject* handle);
ZY_API int GetDownloadSize(HttpObject* handle);

/* Starts a download; returns the script's answer, -1 with LIBERR_NOT_INITIALIZED or
 * LIBERR_BAD_HANDLE, 0 with LIBERR_SCRIPT_FAILED. */
ZY_API int Download(HttpObject* handle, const char* string1, const char* string2);

/* Stops a download; results as Download. */
ZY_API int StopDownload(HttpObject* handle);

/* Destroys the object (the script is told, once, whatever the number of concurrent calls) and
 * invalidates the handle. Codes: 0, LIBERR_SCRIPT_FAILED (destroyed all the same),
 * LIBERR_BAD_HANDLE. An object left over from before UninitializeLib is released without a
 * script call; the code is then LIBERR_NOT_INITIALIZED (the library is not initialised, yet the
 * object is gone). */
ZY_API void DestoryHttpObj(HttpObject* handle);

/* ---------------------------------------------------------------------------------------------
 * Script side
 * ------------------------------------------------------------------------------------------- */

/* Registers the script-visible module ZYProtocol in sys.modules when the calling thread holds
 * the interpreter; does nothing otherwise. Not meant for hosts: scripts simply
 * `import ZYProtocol`. */
ZY_API void initZYProtocol(void);

/* ---------------------------------------------------------------------------------------------
 * Function types, for hosts that use dlopen
 *
 * The type of each function, named after it:
 *   InitializeLib_fn initialize = (InitializeLib_fn)dlsym(library, "InitializeLib");
 * ------------------------------------------------------------------------------------------- */

typedef int (*GetLibVersion_fn)(char* buffer, int bufferSize);
typedef int (*GetLibLastError_fn)(void);
typedef int (*InitializeLib_fn)(void);
typedef int (*UninitializeLib_fn)(void);
typedef ProtocolSession* (*GetProtocolObject_fn)(const char* protocol, const char* host, const char* port,
    const char* username, const char* password, const char* suusername, const char* supassword,
    int nMultihopRouteID, RouteHop** routeHops, int routeHopCount, const char* strPluginName,
    bool noObserver);
typedef ProtocolSession* (*GetProtocolObject2_fn)(const char* protocol, const char* host, const char* port,
    const char* username, const char* password, const char* suusername, const char* supassword,
    int nMultihopRouteID, RouteHop** routeHops, int routeHopCount, const char* strPluginName, bool noObserver,
    int loginorder, const char* sshkeyfile, const char* sshkeypwd);
typedef ProtocolSession* (*GetProtocolObjectEx_fn)(LoginParams* params);
typedef int (*Login_fn)(ProtocolSession* handle);
typedef CmdResult* (*SendCmd_fn)(ProtocolSession* handle, const char* command, int intValue1, int intValue2,
    const char** textList1, int textCount1, const char* lineEnd, float floatValue, const char** textList2,
    int textCount2);
typedef int (*SendRawCmd_fn)(ProtocolSession* handle, const char* command);
typedef void (*Destory_fn)(ProtocolSession* handle);
typedef CmdResult* (*RecvCmdMsg_fn)(ProtocolSession* handle);
typedef void (*DelelteCmdResult_fn)(CmdResult* cmdResult);
typedef CmdResult* (*Ascii_fn)(ProtocolSession* handle);
typedef CmdResult* (*Binary_fn)(ProtocolSession* handle);
typedef CmdResult* (*Pwd_fn)(ProtocolSession* handle);
typedef CmdResult* (*GetDefaultOutputDir_fn)(ProtocolSession* handle);
typedef CmdResult* (*System_fn)(ProtocolSession* handle);
typedef CmdResult* (*Cd_fn)(ProtocolSession* handle, const char* path);
typedef CmdResult* (*Dir_fn)(ProtocolSession* handle, const char* path);
typedef CmdResult* (*Ls_fn)(ProtocolSession* handle, const char* path);
typedef CmdResult* (*Mkdir_fn)(ProtocolSession* handle, const char* path);
typedef CmdResult* (*Help_fn)(ProtocolSession* handle, const char* text);
typedef CmdResult* (*RemoteHelp_fn)(ProtocolSession* handle, const char* text);
typedef CmdResult* (*SendCmd4ftpsftp_fn)(ProtocolSession* handle, const char* command);
typedef bool (*Delete_fn)(ProtocolSession* handle, const char* path);
typedef bool (*RmDir_fn)(ProtocolSession* handle, const char* path);
typedef bool (*IsPathExist_fn)(ProtocolSession* handle, const char* path);
typedef bool (*Get_fn)(ProtocolSession* handle, const char* path1, const char* path2);
typedef bool (*Put_fn)(ProtocolSession* handle, const char* path1, const char* path2);
typedef bool (*Rename_fn)(ProtocolSession* handle, const char* path1, const char* path2);
typedef FileObject* (*List_fn)(ProtocolSession* handle, const char* path);
typedef void (*DeleteFileObject_fn)(FileObject* fileObject);
typedef HttpObject* (*GetHttpObject_fn)(const char* string1, const char* string2, const char* string3,
    int integer1, int integer2);
typedef int (*GetFileSize_fn)(HttpObject* handle);
typedef int (*GetDownloadSize_fn)(HttpObject* handle);
typedef int (*Download_fn)(HttpObject* handle, const char* string1, const char* string2);
typedef int (*StopDownload_fn)(HttpObject* handle);
typedef void (*DestoryHttpObj_fn)(HttpObject* handle);
typedef void (*initZYProtocol_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* ZYPROTOCOL_H */
