import type { Metadata } from "next";
import "./globals.css";

export const metadata: Metadata = {
  title: "Website clone",
  description: "A local reconstruction of a website.",
};

export default function RootLayout({ children }: Readonly<{ children: React.ReactNode }>) {
  return (
    <html lang="en">
      <body>{children}</body>
    </html>
  );
}
