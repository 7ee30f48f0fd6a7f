// The page around the program: it hands the chosen file to brisol.js (the program compiled to
// WebAssembly, its files held in memory), shows what the program printed, and offers the output
// for saving. Each file gets a new instance of the program, so nothing carries over from one run
// to the next and the memory of a large file is given back.
"use strict";

(() => {
    const fileInput = document.getElementById("input-file");
    const outputName = document.getElementById("output-name");
    const consoleText = document.getElementById("console");
    const saveSlot = document.getElementById("save-slot");

    // Set once the user types a name of their own; an emptied field is filled in again.
    let nameTyped = false;
    // Each run has a number; one that a later file overtook shows nothing.
    let latestRun = 0;
    let savedUrl = null;

    // fw.hex -> fw.fixed.hex, fw -> fw.fixed
    function fixedName(name) {
        const dot = name.lastIndexOf(".");
        return dot > 0 ? `${name.slice(0, dot)}.fixed${name.slice(dot)}` : `${name}.fixed`;
    }

    function mebibytes(size) {
        return `${Math.ceil(size / 1048576)} MiB`;
    }

    function removeSave() {
        document.getElementById("save")?.remove();
        if (savedUrl !== null) {
            URL.revokeObjectURL(savedUrl);
            savedUrl = null;
        }
    }

    function offerSave(blob, name) {
        savedUrl = URL.createObjectURL(blob);
        const link = document.createElement("a");
        link.id = "save";
        link.href = savedUrl;
        link.download = name;
        link.textContent = `Save ${name}`;
        saveSlot.append(link);
    }

    // The program's standard output, with its CR LF line ends, as a console shows it.
    function showConsole(bytes) {
        consoleText.textContent = new TextDecoder().decode(bytes).replaceAll("\r\n", "\n");
    }

    // A C string in the program's memory, which goes with the instance.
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

    // The program's memory at an address, as a view: valid until the program next allocates.
    function programView(program, address, size) {
        return program.HEAPU8.subarray(address, address + (size >>> 0));
    }

    // Reads the file straight into room the program made for it, a piece at a time, so that the
    // page never holds a second copy of a large file.
    async function readInto(program, room, file) {
        const reader = file.stream().getReader();
        let filled = 0;
        for (;;) {
            const { done, value } = await reader.read();
            if (done) {
                break;
            }
            if (filled + value.length > file.size) {
                throw new RangeError("the file grew while it was read");
            }
            program.HEAPU8.set(value, room + filled);
            filled += value.length;
        }
        if (filled !== file.size) {
            throw new RangeError("the file shrank while it was read");
        }
    }

    // Runs the program as `brisol INPUT OUTPUT` over memory that holds the input file alone.
    // Returns what it printed and, after a successful run, the output file as a Blob.
    function runProgram(program, input, output) {
        const status = program._brisol_run_page(input, output);
        const printed = programView(
            program, program._brisol_console_bytes(), program._brisol_console_size());
        return {
            console: printed.slice(),
            output: status === 0 ? new Blob([programView(program,
                                                         program._brisol_file_bytes(output),
                                                         program._brisol_file_size(output))])
                                 : null,
        };
    }

    // Shows the outcome of the file's run, unless a later file overtook it.
    async function rewrite(file) {
        const run = ++latestRun;
        removeSave();
        consoleText.textContent = "";
        consoleText.setAttribute("aria-busy", "true");
        try {
            await runAndShow(file, () => run === latestRun);
        } finally {
            if (run === latestRun) {
                consoleText.setAttribute("aria-busy", "false");
            }
        }
    }

    function tooLarge(file, largest) {
        return `${file.name} holds ${mebibytes(file.size)}: this page takes files of up to ` +
            `${mebibytes(largest)}. The brisol program itself takes files of any size.`;
    }

    function outOfMemory(file) {
        return `This browser could not give the page the memory that ${file.name} ` +
            `(${mebibytes(file.size)}) needs. The brisol program itself takes files of any size.`;
    }

    async function runAndShow(file, isLatest) {
        if (!nameTyped) {
            outputName.value = fixedName(file.name);
        }
        const name = outputName.value;
        let program;
        try {
            program = await createBrisol();
        } catch (error) {
            if (isLatest()) {
                consoleText.textContent = `This browser cannot run the page's program: ` +
                    error.message;
            }
            return;
        }
        if (!isLatest()) {
            return;
        }
        const largest = program._brisol_largest_input() >>> 0;
        if (file.size > largest) {
            consoleText.textContent = tooLarge(file, largest);
            return;
        }
        // An allocation that the memory cannot take ends the program: the instance is dropped.
        let input;
        let output;
        let room;
        try {
            input = programString(program, file.name);
            output = programString(program, name);
            room = program._brisol_input_room(input, file.size);
        } catch (error) {
            consoleText.textContent = outOfMemory(file);
            return;
        }
        try {
            await readInto(program, room, file);
        } catch (error) {
            if (isLatest()) {
                consoleText.textContent = `Couldn't read ${file.name}: ${error.message}`;
            }
            return;
        }
        if (!isLatest()) {
            return;
        }
        let result;
        try {
            result = runProgram(program, input, output);
        } catch (error) {
            consoleText.textContent = outOfMemory(file);
            return;
        }
        showConsole(result.console);
        if (result.output !== null) {
            offerSave(result.output, name);
        }
    }

    outputName.addEventListener("input", () => {
        nameTyped = outputName.value !== "";
    });

    fileInput.addEventListener("change", () => {
        const file = fileInput.files[0];
        // Emptied, so that picking the same file again is a change too and runs again.
        fileInput.value = "";
        if (file !== undefined) {
            rewrite(file);
        }
    });

    // A file dropped anywhere on the page.
    document.addEventListener("dragover", (event) => {
        event.preventDefault();
        document.body.classList.add("dragging");
    });
    document.addEventListener("dragleave", (event) => {
        if (event.relatedTarget === null) {
            document.body.classList.remove("dragging");
        }
    });
    document.addEventListener("drop", (event) => {
        event.preventDefault();
        document.body.classList.remove("dragging");
        const file = event.dataTransfer.files[0];
        if (file !== undefined) {
            rewrite(file);
        }
    });
})();
