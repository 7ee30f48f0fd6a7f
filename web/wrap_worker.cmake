# Makes the site's brisol.js: the program as Emscripten links it (PROGRAM) and the code that runs
# it in a worker (WORKER), inside one function, brisolWorker(). The page loads brisol.js as a
# script, which only declares the function, and starts the function's source text as a worker:
# the one way to a worker that works as well from a file:// page as from a server (page.js).
file(READ ${PROGRAM} program)
file(READ ${WORKER} worker)
file(WRITE ${OUTPUT} "// The program in WebAssembly and the page's worker around it: see worker.js in the sources.\n"
    "function brisolWorker() {\n")
file(APPEND ${OUTPUT} "${program}")
file(APPEND ${OUTPUT} "\n")
file(APPEND ${OUTPUT} "${worker}")
file(APPEND ${OUTPUT} "}\n")
