// A network of the test's own: a fresh network namespace with only loopback,
// up. Port 32767 is always free there and no name lookup leaves the machine.
#pragma once

#include <string>
#include <vector>

// Moves the calling process, and the processes it starts from now on, into a
// new network namespace. Returns false with the reason when none can be made.
bool enter_private_network(std::string& reason);

// Waits, at most `timeout_ms`, until something listens on TCP `port` of this
// namespace.
bool wait_for_listening_port(int port, int timeout_ms);

// Waits, at most `timeout_ms`, until nothing listens on TCP `port` of this
// namespace. A program under Wine has its sockets closed by the Wine server
// a moment after the program has ended, so an ended listener's port may
// still be taken, and connections go to a socket nobody serves.
bool wait_for_free_port(int port, int timeout_ms);

// Moves the calling process, and the processes it starts from now on, into a
// new mount namespace where host names resolve from `hosts` alone: a hosts
// file of the test's own over /etc/hosts, and no other source of names.
// Returns false with the reason when that cannot be made.
bool use_own_hosts_file(const std::string& hosts, std::string& reason);

// Gives this namespace's loopback interface the further IPv4 address
// `dotted`, /24 (e.g. 192.0.2.7, of TEST-NET-1, which is never routed), as
// a stand-in for a machine's address on a network.
bool add_loopback_address(const char* dotted, std::string& reason);

// Makes a network interface of this namespace (a veth pair, both ends up)
// holding the IPv4 addresses `dotted`, each /24: a machine's own addresses
// on a network, which it can also connect from. Returns false with the
// reason when none can be made.
bool add_network_interface(const std::vector<std::string>& dotted, std::string& reason);
