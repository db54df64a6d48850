"""OSCQuery: the address space served over HTTP and WebSocket, and found by mDNS."""
