// Placeholder until the poller lands.
