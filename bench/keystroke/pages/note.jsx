// The block editor alone: an empty document in the dark theme, in a box of the size the note
// editor has in the app (?w=&h=).
import '@blocknote/mantine/style.css';
import { createRoot } from 'react-dom/client';
import { useCreateBlockNote } from '@blocknote/react';
import { BlockNoteView } from '@blocknote/mantine';

const q = new URLSearchParams(location.search);
const root = document.getElementById('root');
Object.assign(root.style, { width: `${q.get('w')}px`, height: `${q.get('h')}px`, overflow: 'auto' });

function Editor() {
  const editor = useCreateBlockNote();
  return <BlockNoteView editor={editor} theme="dark" />;
}

createRoot(root).render(<Editor />);
