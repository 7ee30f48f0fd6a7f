// The page's worker: one run of the program on one file, away from the page's own thread, so
// that the page answers while a large file is read and rewritten, and a cancel ends the run at
// once (the page terminates the worker). The build puts this code after the program's
// (createBrisol, made by Emscripten) inside one function of brisol.js, brisolWorker(), whose
// source text the page starts as a worker (page.js).
//
// The page posts { file, outputName } once. The worker answers with any number of
//   { kind: "reading", done, total }   bytes of the file read so far
//   { kind: "rewriting" }              the program runs
// then one of
//   { kind: "done", status, console, summary, output, outputSize, outputHeld }
//   { kind: "too-large", largest }     over the program's input limit, not read
//   { kind: "unreadable", changed }    the browser could not read the file, or it changed
//   { kind: "out-of-memory" }          the browser gave the program too little memory
//   { kind: "no-program", message }    the program could not start
// `console` is what the program printed (bytes, CR LF line ends), `output` the output file as a
// Blob after exit status 0, else null, and `outputHeld` false when the browser could not hold
// that Blob's bytes, so that it cannot be saved.

// The program's memory at an address, as a view: valid until the program next allocates.
function programView(program, address, size) {
    return program.HEAPU8.subarray(address, address + (size >>> 0));
}

// A C string in the program's memory.
function programString(program, text) {
    const bytes = new TextEncoder().encode(text);
    const address = program._malloc(bytes.length + 1);
    if (address === 0) {
        throw new RangeError("no memory for a name");
    }
    program.HEAPU8.set(bytes, address);
    program.HEAPU8[address + bytes.length] = 0;
    return address;
}

class UnreadableFile extends Error {
    constructor(changed) {
        super(changed ? "the file changed while it was read" : "the file could not be read");
        this.changed = changed;
    }
}

// Reads the file straight into room the program made for it, a piece at a time, so that no
// second copy of a large file is ever held. Progress goes to the page at most every 50 ms.
async function readInto(program, room, file) {
    const reader = file.stream().getReader();
    let filled = 0;
    let reported = performance.now();
    for (;;) {
        let piece;
        try {
            piece = await reader.read();
        } catch (error) {
            throw new UnreadableFile(false);
        }
        if (piece.done) {
            break;
        }
        if (filled + piece.value.length > file.size) {
            throw new UnreadableFile(true);
        }
        program.HEAPU8.set(piece.value, room + filled);
        filled += piece.value.length;
        if (performance.now() - reported >= 50) {
            reported = performance.now();
            postMessage({ kind: "reading", done: filled, total: file.size });
        }
    }
    if (filled !== file.size) {
        throw new UnreadableFile(true);
    }
}

const summaryFields = [
    "records",
    "changedChecksums",
    "linesWithoutRecord",
    "blankLinesWithoutRecord",
    "recordsWithLowerCase",
    "recordsWithOtherCharacters",
    "endsInsideRecord",
    "textSize",
    "outputSize",
];

// Also makes room for the output, which the summary knows the size of.
function summarize(program, input, output) {
    const address = program._malloc(4 * summaryFields.length);
    if (address === 0) {
        throw new RangeError("no memory for the summary");
    }
    program._brisol_summarize_input(input, output, address);
    const values = new Uint32Array(program.HEAPU8.buffer, address, summaryFields.length);
    return Object.fromEntries(summaryFields.map((field, index) => [field, values[index]]));
}

// Whether the browser holds the Blob's bytes: some keep no more than a set amount of Blob data
// (Chromium about 500 MiB), and a Blob beyond it cannot be read, so it cannot be saved either.
async function blobIsHeld(blob) {
    if (blob.size === 0) {
        return true;
    }
    try {
        await blob.slice(blob.size - 1).arrayBuffer();
        return true;
    } catch (error) {
        return false;
    }
}

async function runOnFile(program, file, outputName) {
    const largest = program._brisol_largest_input() >>> 0;
    if (file.size > largest) {
        return { kind: "too-large", largest };
    }
    const input = programString(program, file.name);
    const output = programString(program, outputName);
    const room = program._brisol_input_room(input, file.size);
    await readInto(program, room, file);
    postMessage({ kind: "rewriting" });
    const summary = summarize(program, input, output);
    const status = program._brisol_run_page(input, output);
    const printed = programView(
        program, program._brisol_console_bytes(), program._brisol_console_size()).slice();
    let result = null;
    if (status === 0) {
        result = new Blob([programView(program, program._brisol_file_bytes(output),
                                       program._brisol_file_size(output))],
                          { type: "application/octet-stream" });
    }
    return {
        kind: "done",
        status,
        console: printed,
        summary,
        output: result,
        outputSize: result?.size ?? 0,
        outputHeld: result === null || await blobIsHeld(result),
    };
}

onmessage = async ({ data: { file, outputName } }) => {
    let program;
    try {
        program = await createBrisol();
    } catch (error) {
        postMessage({ kind: "no-program", message: String(error?.message ?? error) });
        return;
    }
    let answer;
    try {
        answer = await runOnFile(program, file, outputName);
    } catch (error) {
        // An allocation that the memory cannot take ends the program.
        answer = error instanceof UnreadableFile ? { kind: "unreadable", changed: error.changed }
                                                 : { kind: "out-of-memory" };
    }
    postMessage(answer, answer.console ? [answer.console.buffer] : []);
};
