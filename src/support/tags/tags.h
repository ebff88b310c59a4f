// The log tags: every log line and error text of the gateway names its place
// of origin with a short fixed tag, the first operand of a log line ("mlfbgt
// Unfinished frames ...") or the head of an error text ("gebdms: ..."), where
// tags nest as an error passes outwards. Operators search the log for them,
// so a tag never changes once released. Each is declared here once, with
// what it means; code writes the constant, never the letters. The README's
// table of log tags lists the same tags (tags_test checks both ways).
#pragma once

#include <string>
#include <string_view>

#include "support/errs/errs.h"

namespace tags {

// tag, a colon, a blank, then text: the head an error text gets from the
// place that tag names.
inline std::string Tagged(std::string_view tag, std::string_view text) {
  std::string out;
  out.reserve(tag.size() + 2 + text.size());
  out.append(tag).append(": ").append(text);
  return out;
}

// err with tag at the head of its text (Tagged), of err's kind: what a
// place passes outwards for an error it was handed, so that a caller can
// still tell a file held by another program or a refused document.
inline errs::Error Wrap(std::string_view tag, const errs::Error& err) {
  return errs::Error(err.kind(), Tagged(tag, err.text()));
}

// One line per tag, as tags_test and people read them.
// clang-format off
// --- The program and its commands ------------------------------------------
inline constexpr std::string_view kFatalError = "kqzfat";  // a fatal error ends the program
inline constexpr std::string_view kRejectedResent = "rjqsnd";  // `resend` moved rejected messages back for upload
inline constexpr std::string_view kCommandFailed = "kqzcmd";  // a command (install, remove, start, stop, pause, continue, resend) failed: which and why
inline constexpr std::string_view kRejectedMovedBack = "rjqone";  // `resend` moved one rejected message back for upload: its path, control ID and new path
inline constexpr std::string_view kDataDirMissing = "kqzdat";  // the data directory given with --data does not exist or is no directory; the program ends
inline constexpr std::string_view kDataDirOpen = "prvopn";  // the data directory or a password file is open to other users and belongs to another account; the program ends
inline constexpr std::string_view kDataDirTightened = "prvtgt";  // the data directory or a password file was open to other users and was closed to them
inline constexpr std::string_view kNotOwner = "ownrun";  // run by root on a data directory of another account, the program could not act as that account; it ends
inline constexpr std::string_view kDataDirInUse = "kdlkbs";  // another gateway holds the data directory; this one does not start
inline constexpr std::string_view kMetricsNotServed = "mtlbad";  // metricsListen cannot be read or its port is taken; no metrics served (intake goes on)
inline constexpr std::string_view kMetricsServed = "mtlsrv";  // metrics are served on the address given
inline constexpr std::string_view kPortDirNotWritable = "prtdnw";  // a port directory the gateway's account cannot write to (made by root): its messages are refused (an error event too)
inline constexpr std::string_view kProgramDirWritable = "prgdwr";  // ordinary users may write to the program's directory (an error event too)
inline constexpr std::string_view kDataDirExposed = "prvacl";  // Windows: the data directory lets ordinary users in or has an untrusted owner (an error event too)

// --- Settings (conninfo.json) ----------------------------------------------
inline constexpr std::string_view kSettingsNotEncodable = "q4fsv8";  // settings that cannot be written as JSON are refused
inline constexpr std::string_view kSettingsNotUpdated = "r8bnwe";  // conninfo.json could not be read for a change
inline constexpr std::string_view kSettingsNotReloaded = "v6rkzq";  // a reload failed; the last good settings stay
inline constexpr std::string_view kDataDirNotAbsolute = "kqzabs";  // the program's directory has no absolute path: the data directory is mllp in the working directory

// --- The service: data directory and ports ---------------------------------
inline constexpr std::string_view kDataDirNotCreated = "kjehn";  // the data directory cannot be created; the program ends
inline constexpr std::string_view kDataDirNotPrivate = "prvdir";  // the data directory cannot be closed to other users (Windows: its access list); the gateway runs on
inline constexpr std::string_view kLockFileRestored = "lkfres";  // the data directory's lock file was deleted while the gateway ran; made again
inline constexpr std::string_view kDataDirLockWeak = "lkweak";  // the data directory itself cannot be locked, or its lock file not made again: the lock file alone keeps a second gateway out
inline constexpr std::string_view kStarting = "uhfjuf";  // the gateway starts
inline constexpr std::string_view kStopped = "stpsrv";  // the gateway stops: its ports are closed, and whether the upload in flight finished
inline constexpr std::string_view kPortDirsNotListed = "kdsjuf";  // the port directories cannot be listed at start; the program ends
inline constexpr std::string_view kPortDirNoNumber = "khfddj";  // a port directory's name holds no port number; skipped
inline constexpr std::string_view kPortServedTwice = "qvtwzm";  // two port directories name one port; the later is not served
inline constexpr std::string_view kListening = "uhjdjf";  // listening on the port of a port directory
inline constexpr std::string_view kListeningDefault = "mfnkiu";  // no port directory: listening on the default port

// --- The spool --------------------------------------------------------------
inline constexpr std::string_view kForeignSpoolName = "wqzhnd";  // a name in the spool the gateway does not write; ignored
inline constexpr std::string_view kBatchesNotListed = "fjjhi4";  // a port's batch directories cannot be listed
inline constexpr std::string_view kFirstBatchNoBatches = "ksdjfk";  // finding the oldest batch: the batches cannot be listed
inline constexpr std::string_view kFirstBatchNoMessages = "stguf";  // finding the oldest batch: a batch cannot be listed
inline constexpr std::string_view kMsgFilesNotListed = "dhhfjg";  // a batch's message files cannot be listed
inline constexpr std::string_view kWaitingNoPorts = "jdhfj";  // looking for waiting messages: the ports cannot be listed
inline constexpr std::string_view kWaitingPortScan = "jhsgsd";  // looking for waiting messages: a port cannot be scanned

// --- Intake: connections, frames, acknowledgements --------------------------
inline constexpr std::string_view kPortNotOpened = "hendk";  // a port cannot be listened on; the program ends
inline constexpr std::string_view kPortStillInUse = "hendkr";  // Windows: a port still held by lingering connections; bind tried again (once a minute); once, who holds it
inline constexpr std::string_view kListenAddressWait = "hendka";  // a port's listenAddress is not yet the machine's (at system start): waited for, then the program ends
inline constexpr std::string_view kLeftoverKept = "tmpkpt";  // a temporary file left by a crash was kept aside, as it may hold an acknowledged message
inline constexpr std::string_view kAcceptFailed = "hebxkj";  // accepting a connection failed
inline constexpr std::string_view kSocketCreated = "jlsfff";  // a connection was accepted
inline constexpr std::string_view kSocketClosed = "iresof";  // a connection's socket is closed
inline constexpr std::string_view kConnectionEnded = "wjdksf";  // a connection ends: its peer closed or the pool ended it
inline constexpr std::string_view kSocketDropped = "kdjajc";  // a connection is dropped (bad or stalled framing)
inline constexpr std::string_view kReceivedBeforeDrop = "kjhytj";  // messages a dropped connection had sent
inline constexpr std::string_view kReceived = "ekrkjg";  // messages a connection sent before it went quiet or failed
inline constexpr std::string_view kNotStored = "8iejdk";  // a message was not stored: no acknowledgement, connection closed
inline constexpr std::string_view kAckNotWritten = "mlackw";  // an acknowledgement could not be written; connection closed
inline constexpr std::string_view kDebugIdle = "dbgidl";  // (debugLog) an idle connection asks the pool whether it may stay
inline constexpr std::string_view kLastFileNum = "lstfnm";  // the last message number found in a port's spool when its batch opens
inline constexpr std::string_view kMsgReceived = "rcvkid";  // a message was stored and acknowledged: its control ID, sender and spool name
inline constexpr std::string_view kAckLogged = "djslpa";  // an acknowledgement sent (with logAck)
inline constexpr std::string_view kNoStartByte = "cjjfd6";  // a frame does not begin with the start byte
inline constexpr std::string_view kFrameTooLarge = "mlfrsz";  // a frame passed mllpMaxFrameBytes; connection dropped
inline constexpr std::string_view kFrameTimedOut = "mlfdln";  // a frame not complete within mllpFrameTimeoutSeconds; dropped
inline constexpr std::string_view kFrameBudgetExceeded = "mlfbgt";  // all frames over mllpFrameBudgetBytes; a connection dropped
inline constexpr std::string_view kNoMshHeader = "hjrhn";  // a message's first line is not an MSH header
inline constexpr std::string_view kInvalidMsh = "wipasp";  // an MSH header too short to answer fully
inline constexpr std::string_view kFirstMessage = "ouefki";  // the first message of the process (size, control ID)
inline constexpr std::string_view kLearnedFraming = "wkdgvc";  // the framing learned from the first message
inline constexpr std::string_view kFirstResponse = "jfdkfj";  // the first acknowledgement of the process
inline constexpr std::string_view kReplyFraming = "dkjjrl";  // the framing of the acknowledgements
inline constexpr std::string_view kConnectionLimit = "mlcnlm";  // the connection limit pushed a connection out
inline constexpr std::string_view kPoolTaskFailed = "mlpexc";  // a task of the connection pool ended with an exception; the pool goes on
inline constexpr std::string_view kBadConnectionLimit = "mlcnst";  // mllpMaxConnections is no positive integer; default used
inline constexpr std::string_view kSpoolNoBatchNumber = "ksajfh";  // storing a message: the last batch number cannot be found
inline constexpr std::string_view kSpoolNoMsgNumber = "jhrin";  // storing a message: the last message number cannot be found
inline constexpr std::string_view kSpoolNotWritten = "sreygx";  // storing a message: writing or flushing it failed
inline constexpr std::string_view kJournalReplayed = "jrnrpl";  // the intake journal replayed records at start: how many, how many files written again
inline constexpr std::string_view kJournalLost = "jrnlos";  // the intake journal's checkpoint or a segment was missing or unreadable; started anew from what it had
inline constexpr std::string_view kJournalFailed = "jrnerr";  // a journal write or flush failed: the port refuses every message until restarted
inline constexpr std::string_view kCheckpointFailed = "jrnckf";  // a journal checkpoint failed (files or directories not flushed, or the checkpoint not written); tried again
inline constexpr std::string_view kSenderRefused = "mlsnd1";  // a sender outside allowedSenders was closed (once a minute per address)
inline constexpr std::string_view kSendersUnusable = "mlsnd2";  // allowedSenders cannot be read; every sender is refused
inline constexpr std::string_view kSendersWidened = "mlsndw";  // a reload let more senders in: allowedSenders removed or widened, a TLS port's client checks loosened
inline constexpr std::string_view kListenAddressUnusable = "mladdr";  // listenAddress is no address: the ports stay shut until it is one
inline constexpr std::string_view kPortPaused = "mlpaus";  // a port closed for a pause (kv_hl7socket pause), or opened again at continue
inline constexpr std::string_view kProxyRefused = "mlprx1";  // a port behind a balancer closed a connection: not from a listed balancer, or no valid PROXY header (once a minute per address)
inline constexpr std::string_view kTlsPortError = "mltlse";  // a TLS port cannot serve: certificate or key missing, expired or unusable
inline constexpr std::string_view kTlsEntryLost = "mltlsk";  // a TLS port's mllpTls entry was removed or broken at a reload: it keeps TLS with its last certificate
inline constexpr std::string_view kTlsEntryUnserved = "mltlsu";  // mllpTls names a port the gateway does not serve (no port directory)
inline constexpr std::string_view kTlsCertificateReloaded = "mltlsr";  // a TLS port loaded its replaced certificate for new connections
inline constexpr std::string_view kTlsCertificateExpiring = "mltlsx";  // a TLS port's certificate expires within 30 days (once a day)
inline constexpr std::string_view kTlsHandshakeFailed = "mltlsh";  // a TLS handshake failed or a client certificate was refused; closed
inline constexpr std::string_view kTlsAccepted = "mltlsa";  // a TLS connection: its protocol and client certificate subject

// --- Upload passes -----------------------------------------------------------
inline constexpr std::string_view kUploaderRecovered = "lkjgne";  // the upload scheduler failed and stops
inline constexpr std::string_view kPassNotStarted = "hzrtpq";  // an upload pass could not start
inline constexpr std::string_view kWaitingNotScanned = "uejdhi";  // a pass could not tell whether messages wait
inline constexpr std::string_view kBadUploadSessions = "uskbvq";  // uploadSessions is out of range; default used
inline constexpr std::string_view kBadRejectAfter = "rjqset";  // the reject-after setting is invalid; default used
inline constexpr std::string_view kPassSignInFailed = "djfhkn";  // a pass's sign-in failed; the pass ends
inline constexpr std::string_view kPortsNotListed = "wuihjf";  // a pass could not list the port directories (no longer logged: a pass lists them once, before its sign-in, and says uejdhi jdhfj)
inline constexpr std::string_view kPortUploadFailed = "lsdkfj";  // uploading a port's messages failed
inline constexpr std::string_view kDebugPass = "dbgpas";  // (debugLog) an upload pass looks for files
inline constexpr std::string_view kPasswordChanged = "pwdchg";  // the account's password was changed on the server (the password is never logged)
inline constexpr std::string_view kMsgDelivered = "dlvkid";  // a message was saved on the server: its spool name, control ID and time since receipt
inline constexpr std::string_view kUploaded = "djgfjg";  // messages uploaded by a pass
inline constexpr std::string_view kExtraSessionNoSignIn = "mxkqsa";  // an extra upload session did not sign in
inline constexpr std::string_view kExtraSessionNotStarted = "hzrtps";  // an extra upload session did not start
inline constexpr std::string_view kPortNotScanned = "nbskjk";  // a port's spool could not be scanned before uploading
inline constexpr std::string_view kPortNotRescanned = "dgshj";  // a port's spool could not be scanned again while uploading
inline constexpr std::string_view kSavedNotDeleted = "zwpdlq";  // a message saved on the server could not be deleted
inline constexpr std::string_view kMsgHeldSkipped = "hldskp";  // a message file another program holds is left for a later pass
inline constexpr std::string_view kRejectNotMoved = "rjqmvf";  // a refused message could not be set aside
inline constexpr std::string_view kRejected = "rjqdoc";  // a message refused too often was moved to rejected

// --- Sign-in and password rotation (the service account) ---------------------
inline constexpr std::string_view kSideFileIgnored = "zvkqte";  // an unreadable pending or password file is ignored
inline constexpr std::string_view kPendingNotKept = "xmtqbe";  // unsaved settings cannot be kept on disk
inline constexpr std::string_view kSettingKeptAside = "hqzmwt";  // a setting not saved, kept aside for the next pass
inline constexpr std::string_view kKeySavedNowhere = "kqzvnt";  // the new second-factor key could be saved nowhere
inline constexpr std::string_view kBadUser = "fjgfj";  // the user setting is missing or not a string
inline constexpr std::string_view kUserPlaceholder = "jevxmd";  // the user setting still holds the placeholder
inline constexpr std::string_view kBadPwd = "hgdkl";  // the pwd setting is missing or not a string
inline constexpr std::string_view kBadDomain = "ggdhs";  // the domain setting is missing or not a string
inline constexpr std::string_view kBadHost = "jdjjfk";  // the host setting is missing or not a string
inline constexpr std::string_view kBadPort = "hjheh";  // the port setting is missing or not a string
inline constexpr std::string_view kBadPrefix = "jdjbvc";  // the prefix setting is missing or not a string
inline constexpr std::string_view kBadUseTls = "djrhq";  // the useTls setting is missing or not a boolean
inline constexpr std::string_view kBad2faKey = "fdgut";  // the 2faKey setting is not a string
inline constexpr std::string_view kOlderPassword = "xlrpqw";  // conninfo.json held an older password; the newer put back
inline constexpr std::string_view kEnrolledKeyNotSaved = "kdjdfn";  // the key of a second-factor enrolment cannot be kept
inline constexpr std::string_view kEnrolled = "cvvjur";  // the server enrolled the second factor; next pass signs in
inline constexpr std::string_view kSignInFailed = "gebdms";  // the sign-in failed
inline constexpr std::string_view kSignInHeldBack = "qvdrmz";  // not signed in: every password known was refused within the hour
inline constexpr std::string_view kNoPwdSuffix = "vbqkrx";  // password not rotated: pwdSuffix missing or invalid
inline constexpr std::string_view kPwdNotSaved = "wkrpvn";  // password not rotated: the current one is not saved yet
inline constexpr std::string_view kHistoryNotWritten = "pzkwhm";  // password not rotated: the password file cannot be written
inline constexpr std::string_view kPwdNextNotWritten = "rtpxwa";  // password not rotated: the settings cannot be written
inline constexpr std::string_view kRotationFailed = "vnbjke";  // the server did not change the password

// --- Document server: the sign-in conversation -------------------------------
inline constexpr std::string_view kLoginStartFailed = "eiw8f";  // the first sign-in request failed
inline constexpr std::string_view kLoginNotInitiated = "eihbdn";  // the server refused to start the sign-in
inline constexpr std::string_view kNoAuthTokenField = "jhwdjk";  // the sign-in document lacks authToken
inline constexpr std::string_view kEmptyAuthToken = "swjebv";  // the server returned no auth token
inline constexpr std::string_view kUserNotSet = "eu4vnm";  // the user name cannot be filled in
inline constexpr std::string_view kUserNotSent = "9oigi";  // sending the user name failed
inline constexpr std::string_view kUserRefused = "kjhdfj";  // the server refused the user name
inline constexpr std::string_view kPasswordStepFailed = "euxcm";  // fetching the password step failed
inline constexpr std::string_view kPasswordStepRefused = "nfbnf";  // the server refused the password step
inline constexpr std::string_view kPasswordRefused = "skjgfd";  // the server refused the password
inline constexpr std::string_view kBadCredentials = "skjdfh";  // invalid user name or password
inline constexpr std::string_view kUnexpectedStep = "jjwnmsw";  // an unexpected step after the password
inline constexpr std::string_view kSecondFactorStepRefused = "sghgfh";  // the server refused the second-factor step
inline constexpr std::string_view kEnrolmentCodeFailed = "mnjskf";  // no one-time code from the enrolled secret
inline constexpr std::string_view kEnrolmentCodeNotSet = "djdjfj";  // the enrolment's code cannot be filled in
inline constexpr std::string_view kSecondFactorEnrolled = "set2facode";  // the server set up the second factor (its key follows)
inline constexpr std::string_view kCodeFailed = "rldjdm";  // no one-time code from the 2faKey
inline constexpr std::string_view kCodeNotSet = "klskjd";  // the one-time code cannot be filled in
inline constexpr std::string_view kSecondFactorRefused = "asggdd";  // the server refused the one-time code
inline constexpr std::string_view kUnexpectedStepAfterCode = "jhjkfy";  // an unexpected step after the second factor
inline constexpr std::string_view kDomainNotFound = "nwovg";  // the requested domain was not found
inline constexpr std::string_view kDomainNotSelected = "3hswi";  // the server refused the domain
inline constexpr std::string_view kUnexpectedStepAfterDomain = "jhkljj";  // an unexpected step before the last
inline constexpr std::string_view kLoginNotFinalized = "sdjdho";  // the server refused to finish the sign-in

// --- Document server: documents, files, passwords ----------------------------
inline constexpr std::string_view kReplyNotDecoded = "ebkq7d";  // a server reply is no JSON
inline constexpr std::string_view kReplyNoCommands = "ebkq7e";  // a server reply lacks its command list
inline constexpr std::string_view kRowNotRead = "l42pxrbexv";  // a document's row could not be read
inline constexpr std::string_view kFieldNotRead = "bk7pcjlgoo";  // a document's field could not be read
inline constexpr std::string_view kStringFieldNotRead = "eoeo0gswdv";  // a document's text field could not be read
inline constexpr std::string_view kColumnNotFound = "xnjsr";  // writing a field: no such column
inline constexpr std::string_view kRowNotFound = "sdfg9e";  // writing a field: no such row
inline constexpr std::string_view kRowTooShort = "qv3mzt";  // writing a field: the row lacks the column
inline constexpr std::string_view kEmptyDocFailed = "sdjfje";  // asking for an empty document failed
inline constexpr std::string_view kEmptyDocRefused = "dkjfh";  // the server refused an empty document
inline constexpr std::string_view kNoFileToken = "dkjsfh";  // the empty document lacks its file token
inline constexpr std::string_view kFileNotUploaded = "4erjjd";  // the message file could not be attached
inline constexpr std::string_view kDocNotSent = "gfjy";  // sending the document failed
inline constexpr std::string_view kDocRefused = "kjtde";  // the server refused the document
inline constexpr std::string_view kFileSizeUnknown = "hyr3g";  // the message file's size cannot be read
inline constexpr std::string_view kChunkNotSent = "hdhej";  // sending a chunk failed
inline constexpr std::string_view kFileNotRead = "uprdfl";  // a message file could not be read for its upload
inline constexpr std::string_view kChunkRefused = "dkjhf";  // the server refused a chunk
inline constexpr std::string_view kPasswordFormFailed = "kfjuhe";  // asking for the password form failed
inline constexpr std::string_view kPasswordFormRefused = "yeoid";  // the server refused the password form
inline constexpr std::string_view kPasswordChangeUnknown = "jkljji6";  // the password change's reply was lost
inline constexpr std::string_view kPasswordChangeRefused = "ksue8o";  // the server refused the new password

// --- JSON maps ---------------------------------------------------------------
inline constexpr std::string_view kJsonRead = "w75lxygi4w";  // JSON text cannot be read
inline constexpr std::string_view kJsonPretty = "awuw6r";  // a map cannot be written as indented JSON
inline constexpr std::string_view kJsonCompact = "y9xl0j";  // a map cannot be written as compact JSON
inline constexpr std::string_view kJsonMissing = "d2v0h1";  // a key on the path does not exist
inline constexpr std::string_view kJsonNotMap = "j3tprh";  // a key on the path is not a map
inline constexpr std::string_view kJsonNoPath = "v6v3ai";  // reading with an empty path
inline constexpr std::string_view kJsonGetValue = "tmt0h6";  // reading a value failed
inline constexpr std::string_view kJsonLastMissing = "gfj3n4";  // the last key of the path does not exist
inline constexpr std::string_view kJsonSetNoPath = "nic0hc";  // writing with an empty path
inline constexpr std::string_view kJsonSetPath = "x62p64";  // writing: a key on the path is not a map
inline constexpr std::string_view kJsonSetString = "ihntfb";  // writing a string failed
inline constexpr std::string_view kJsonGetString = "l1752e";  // reading a string failed
inline constexpr std::string_view kJsonNotString = "mu3n13";  // the value is not a string
inline constexpr std::string_view kJsonGetBool = "cdqmrr";  // reading a boolean failed
inline constexpr std::string_view kJsonNotBool = "z44u2v";  // the value is not a boolean
inline constexpr std::string_view kJsonGetInt = "c2z0js";  // reading an integer failed
inline constexpr std::string_view kJsonIntKey = "nhgx12";  // reading an integer: the value is not one
inline constexpr std::string_view kJsonBadNumber = "mmkurv";  // the number text is not an integer
inline constexpr std::string_view kJsonBadNumberText = "mpsrtu";  // the number is no integer in range
inline constexpr std::string_view kJsonNotNumber = "pjex5i";  // the value is not a number
inline constexpr std::string_view kJsonGetInts = "zlkhfh";  // reading a list of integers failed
inline constexpr std::string_view kJsonNotInts = "fdrtdg";  // the value is not a list
inline constexpr std::string_view kJsonNotIntElement = "jgqlcl";  // an element of the list is not an integer
inline constexpr std::string_view kJsonGetMaps = "y0ezzo";  // reading a list of maps failed
inline constexpr std::string_view kJsonNotMaps = "c0dxq4";  // the value is not a list
inline constexpr std::string_view kJsonNotMapElement = "ggxsfh";  // an element of the list is not a map
inline constexpr std::string_view kJsonGetRows = "dfghyu";  // reading a document's rows failed
inline constexpr std::string_view kJsonNotRows = "iwritf";  // the rows or the row are not lists
inline constexpr std::string_view kJsonNoRow = "bekxlf";  // the row number is out of range
inline constexpr std::string_view kJsonCopy = "c2byil";  // a deep copy failed

// clang-format on

}  // namespace tags
