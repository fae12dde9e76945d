// The least a program of the Windows build does: it starts and ends. bench/probe_cost_wine.sh
// starts it beside the probe copy, so that what a process start costs anyway is measured too.
int main() { return 0; }
