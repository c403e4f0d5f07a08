/*
 * Hands the program's arguments to cred_mcp_main and exits with its status.
 */
#include "mcp_server.h"

int main(int argc, char** argv) { return ostrel::cred_mcp::cred_mcp_main(argc, argv); }
