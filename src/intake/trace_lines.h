// The lines that let a person follow one message: the receipt line of each
// acknowledged message, and the context the connection lines carry (port,
// peer, why). Only header fields (intake/msg_header.h) and facts of the
// connection are written; nothing else of a message's content.
//
//   <kMsgReceived> Received control ID LAB778201 type ORU^R01 from application
//   LAB
//     facility HOSP, 2107 bytes on port 2575 from 127.0.0.1:50022 socket
//     id k3j9aa, stored as port2575/batch000000001/msg000000001, ACK sent
#pragma once

#include <string>
#include <string_view>

namespace intake {

// "192.0.2.7:50022", "[2001:db8::1]:50022"; "unknown" without an address.
std::string PeerText(std::string_view address, int port);

// text with quotes, backslashes and bytes outside printable ASCII as \xHH:
// nothing in it can break a log line.
std::string Escaped(std::string_view text);
// Escaped text in quotes: a text of unknown content (a certificate
// subject) as one token.
std::string Quoted(std::string_view text);

// Why a dropped frame was dropped (ReadResult::dropCause), in words.
std::string_view DropWords(std::string_view cause);

// The facts of one stored message.
struct Receipt {
  std::string_view msg;       // the message, for its header fields only
  size_t bytes = 0;           // its frame's size
  int port = 0;               // the listening port
  std::string_view peer;      // PeerText of the sender
  std::string_view subject;   // the client certificate's subject; TLS only
  bool tls = false;           // a TLS port
  std::string_view socketId;  // the connection's id in the other lines
  std::string_view storedAs;  // the spool name
  bool acked = true;          // false: skipAck, no ACK was sent
};

// The receipt line, as logged.
std::string ReceiptLine(const Receipt& r);
void LogReceipt(const Receipt& r);

// " on port P from PEER", the context of the connection lines.
std::string ConnContext(int port, std::string_view peer);

}  // namespace intake
