tickmint next                              # one id, worker id 1
tickmint next -n 3 --worker-id 7           # three ids as worker 7
tickmint next -n 2 -w 7 | tickmint decode  # drawn and decoded
tickmint next --json                       # {"id":"…","tick":…,…}
