#pragma once
// The low-speed rule of every file transfer whose owner sets no stall check
// of its own (plain downloads and the connections of segmented ones alike):
// fewer than minBytes within the stall time ends the transfer with libcurl
// result 28. The defaults are CurlClientBaseImplement's.
namespace download {

long transferStallSeconds();
long transferStallBytes();
// Tests shorten it; 0 or less for the seconds restores the defaults.
void setTransferStallRule(long seconds, long minBytes);

}  // namespace download
