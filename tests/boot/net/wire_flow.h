// The capture checker's view of TCP connections: fields of a frame that
// only the frames before it can give (wire_check adds them to each TCP
// frame's decoded fields, so that an expectation can judge a connection's
// course and not only one segment). For the sender S of a segment of a
// connection whose two SYNs the capture holds:
//
//   tcp.shift=N       S's window shift (its SYN's, 0 unless both SYNs
//                     offered one)
//   tcp.wscaled=N     the window field shifted by it (a SYN's: unshifted)
//   tcp.edge=ok|back  the right edge ack + window against S's previous
//                     segment with ACK: back when it moved left;
//                     tcp.edge_moved=N by how many bytes
//   tcp.acked=N       bytes its ACK acknowledges that S's previous ACK did
//                     not
//   tcp.rx=N          the other side's data segments that arrived since
//                     S's previous ACK
//   tcp.full=0|1      a data segment of the largest payload S sent yet
//   tcp.resent=0|1    1: data S had sent before; tcp.resent_us=N since
//                     the first time S sent its first byte
//   tcp.sacks=N       SACK blocks in the segment (0: none)
//   tcp.optshape=HEX  tcp.optlayout with the SACK edges masked too
//   tcp.dsack=0|1     the first block lies below the ACK or inside the
//                     second (a duplicate reported)
//   tcp.sack_newest=ok|bad  judged by the other side's data segments
//                     it shows it had taken (inside a block, or newly
//                     acknowledged) and those that arrived before them,
//                     since S's last ACK that showed any: a lone one
//                     wholly below the ACK must be the D-SACK block, one
//                     beyond it inside the first block that is not a
//                     D-SACK (absent otherwise). A segment that reached
//                     the port after S built its ACK waits for the next.
//   ip.ecn=N          the IP header's ECN bits (2: ECT(0), 3: CE)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire_kit.h"

namespace wire_flow {

// For each record in capture order, the fields to add to its decoded ones.
std::vector<std::vector<std::string>> annotate(const std::vector<wire_kit::Record> &records);

}  // namespace wire_flow
