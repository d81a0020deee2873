// The help viewer's pages, written in Markdown.

export interface HelpSection {
  id: string;
  title: string;
  body: string;
}

export const HELP_SECTIONS: HelpSection[] = [
  {
    id: 'welcome',
    title: 'Welcome',
    body: `# Welcome to Vorne Davaduru

Vorne Davaduru is a workstation for software work with AI agents at your side. Your notes, your code
and your designs live in one desktop, and the assistants can see what you are working on.

- **Folderra** keeps notes, a journal, projects and media.
- **Vorne** is the code editor, with terminals, git and Claude built in.
- **Canvix** is the design studio.
- **L.U.M.I.S** is the assistant you can summon from anywhere with **⌘L**.

Everything is stored on this machine in one local database. Models and accounts are set up in the
Control Panel (**⌘,**), under Providers.`,
  },
  {
    id: 'shell',
    title: 'Shell & Spotlight',
    body: `# The desktop

Apps open as windows on the desktop. Drag a window by its title bar, resize it from any edge or
corner, and double-click the title bar for full screen. The red and yellow lights put a window away
without losing its state; its dock icon brings it back. **Close Window** in the Window menu closes it
for good. Window places are remembered across restarts.

# Spotlight

**⌘K** opens the Spotlight: one box that searches apps, commands, files of the open project and your
notes. Type \`>\` first to search commands only.

# Shortcuts

| Shortcut | Action |
|---|---|
| ⌘K | Spotlight |
| ⌘⇧P | Spotlight, commands only |
| ⌘, | Control Panel |
| ⌘/ | Keyboard shortcuts |
| ⌘L | Summon L.U.M.I.S |
| ⌘M | Minimize the focused window |
| ⌃⌘F | Full screen |
| ⌃Tab / ⌃⇧Tab | Next / previous app in full screen |
| ⌘1 ⌘2 ⌘3 | Folderra, Vorne, Canvix |`,
  },
  {
    id: 'archives',
    title: 'Folderra',
    body: `# Folderra

Folderra is your personal knowledge base: notes, a daily journal, projects and a media library.

- **⌘N** new note, **⌘⇧N** quick capture, **⌘⇧D** today's journal entry.
- **⌘⇧A** asks your whole archive a question.
- **⌘P** inserts a link to another note.
- Drop files anywhere on the Folderra window, or paste them, to capture them into Media.`,
  },
  {
    id: 'vorne',
    title: 'Vorne (code)',
    body: `# Vorne

Vorne is the code editor. Open a project folder, then work with files, terminals, git and Claude
side by side.

| Shortcut | Action |
|---|---|
| ⌘T | Switch project |
| ⌘P | Open file |
| ⌘S / ⌘⇧S | Save / save all |
| ⌘W | Close tab |
| ⌘⌥→ / ⌘⌥← | Next / previous tab |
| ⌘⇧F | Search in files |
| ⇧⌥F | Format document |
| ⌘K | Edit the selection inline with Claude |
| ⌘B / ⌘J | Toggle sidebar / right rail |
| ⌘\` | Toggle the terminal |`,
  },
  {
    id: 'canvix',
    title: 'Canvix',
    body: `# Canvix

Canvix is the design studio: a canvas for frames, vectors and text, prototypes, decks and export to
code. Projects save on their own; **⌘S** saves at once. Press **⌘L** at any time to ask L.U.M.I.S.`,
  },
  {
    id: 'signin',
    title: 'Sign-in & recovery',
    body: `# Sign-in

Sign-in is optional. When it is on, Vorne Davaduru asks for your password at launch; a session lasts
7 days. It keeps people at this screen out of your desktop; it does not encrypt your data.

# Forgot the password

The sign-in screen offers a reset. A reset removes the account only: notes, projects and settings
stay. If the sign-in screen itself cannot start, the desktop opens without it.

# Last resort

With Vorne Davaduru closed, remove the account with the SQLite command-line tool:

\`\`\`
sqlite3 ~/.local/share/dev.vorne.davaduru/vorne.db \\
  "DELETE FROM app_state
   WHERE key IN ('auth.user', 'auth.session');"
\`\`\`

The next launch starts without sign-in.`,
  },
];
