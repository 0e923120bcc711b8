// The Engine linked to the worker over WSS, end to end.
