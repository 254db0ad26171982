// jemalloc's settings for the server (read by jemalloc at its start; unused
// with the C library's allocator). One arena: threads keep their own caches,
// so frees from another thread still cost no wait, and a new connection's
// threads need no arena of their own, which under a tight address-space limit
// could not be mapped and would end the server instead of refusing the
// connection. Freed pages go back to the system after a second rather than
// ten: each connection's threads and each scan's caches are new, and with the
// default a server that ran a few scans in a row held 80 MB instead of 50.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "narenas:1,dirty_decay_ms:1000";
}
