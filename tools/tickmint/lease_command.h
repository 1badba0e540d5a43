// `tickmint lease`: runs a command under a worker id claimed in etcd.
#pragma once

int run_lease(int argc, char** argv);
