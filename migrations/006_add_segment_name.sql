-- +goose Up
ALTER TABLE public.events ADD COLUMN segment_name text NOT NULL DEFAULT ''::text;
