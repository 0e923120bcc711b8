// Many commands over the worker link, each answered once.
