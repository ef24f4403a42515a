// Process entry: see job/process_entry.h.
int main() { return 0; }
